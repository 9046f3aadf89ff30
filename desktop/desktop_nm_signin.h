// What NetworkManager says that sign-in mode needs: its Connectivity (a sign-in page in the way, or full access),
// followed through PropertiesChanged and handed to the service's sign-in state, its connectivity-check address
// (the plain http address offered to the browser), and the network's own DNS servers (the DnsManager entries that
// are not a VPN's), with the files that name them where NetworkManager says nothing.
//
// Threads: the main thread only (see Cdesktop_nm_object); veskSignin is safe against the service's threads.
#pragma once

#include "desktop/desktop_nm_object.h"

#include <QString>

#include <string>
#include <vector>

class Cdesktop_nm_connectivity : public Cdesktop_nm_object
{
    Q_OBJECT
public:
    static constexpr const char* kPath = "/org/freedesktop/NetworkManager";
    static constexpr const char* kInterface = "org.freedesktop.NetworkManager";

    // The one reader of the program registers itself.
    Cdesktop_nm_connectivity(const QDBusConnection& bus, QObject* parent);
    ~Cdesktop_nm_connectivity() override;

    // NetworkManager's connectivity-check address when it is a plain http one, else "".
    QString checkAddress() const { return m_checkAddress; }
    static Cdesktop_nm_connectivity* instance();

protected:
    void propertiesRead(const QVariantMap& properties, bool whole) override;
    void serviceGone() override;
    const char* missingNote() const override;

private:
    QString m_checkAddress;
};

// The network's own DNS servers for sign-in mode: those of NetworkManager's entries that are not a VPN's, in its
// order, when its reader knows any; else the files' (veskNetworkServersFromFiles). Main thread.
std::vector<std::string> DesktopNetworkServers();
// The plain http address to offer the browser: NetworkManager's connectivity-check one, else "" (the caller's own).
QString DesktopSigninAddress();
