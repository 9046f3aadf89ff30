// NetworkManager's DNS configuration (the DnsManager object's Configuration property) turned into the automatic
// forwarding rules: a VPN's domains go to the VPN's name servers, the local network's own names to its router.
// The rules replace the whole automatic set of the match set (cache_rule_set_auto) at every change.
//
// Threads: the main thread only (see Cdesktop_nm_object); cache_rule_set_auto is safe against the service's
// threads, which match names meanwhile.
#pragma once

#include "desktop/desktop_nm_object.h"
#include "desktop/desktop_nm_rules.h"

#include <QVariant>

#include <vector>

class Cdesktop_nm_dns : public Cdesktop_nm_object
{
    Q_OBJECT
public:
    static constexpr const char* kPath = "/org/freedesktop/NetworkManager/DnsManager";
    static constexpr const char* kInterface = "org.freedesktop.NetworkManager.DnsManager";

    // The one reader of the program registers itself (the rules window asks it to apply the setting again).
    Cdesktop_nm_dns(const QDBusConnection& bus, QObject* parent);
    ~Cdesktop_nm_dns() override;

    // Hands the last configuration read over again, with the setting of the network's own rules as it is now.
    void reapply();
    // The entries of a Configuration value (aa{sv}); members of a wrong type are taken as missing.
    static std::vector<Cnm_dns_entry> parseConfiguration(const QVariant& value);
    // The program's reader, or null when none runs.
    static Cdesktop_nm_dns* instance();
    // The entries last read (empty without NetworkManager).
    const std::vector<Cnm_dns_entry>& entries() const { return m_entries; }

protected:
    void propertiesRead(const QVariantMap& properties, bool whole) override;
    void serviceGone() override;
    const char* missingNote() const override;

private:
    std::vector<Cnm_dns_entry> m_entries;
};

// Whether the network's own (not a VPN's) domains become rules: a tbl_param setting, on unless turned off.
bool DesktopNetworkRulesOn();
int DesktopSetNetworkRulesOn(bool on);
