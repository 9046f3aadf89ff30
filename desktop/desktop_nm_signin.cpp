// NetworkManager's connectivity and the network's own DNS servers, for sign-in mode.
#include "desktop/desktop_nm_signin.h"

#include "desktop/desktop_nm_dns.h"
#include "service/vesk_signin.h"

#include <QVariant>

#include <algorithm>

namespace {

Cdesktop_nm_connectivity* theReader = nullptr;  // main thread only

}  // namespace

Cdesktop_nm_connectivity::Cdesktop_nm_connectivity(const QDBusConnection& bus, QObject* parent)
    : Cdesktop_nm_object(bus, kPath, kInterface, parent)
{
    theReader = this;
}

Cdesktop_nm_connectivity::~Cdesktop_nm_connectivity()
{
    if (theReader == this) {
        theReader = nullptr;
    }
}

Cdesktop_nm_connectivity* Cdesktop_nm_connectivity::instance()
{
    return theReader;
}

void Cdesktop_nm_connectivity::propertiesRead(const QVariantMap& properties, bool /*whole*/)
{
    if (properties.contains("ConnectivityCheckUri")) {
        const QString uri = properties.value("ConnectivityCheckUri").toString();
        // Only a plain http address can be caught by the network's page; anything else is not offered.
        m_checkAddress = uri.startsWith("http://") ? uri : QString();
    }
    bool ok = false;
    const uint connectivity = properties.value("Connectivity").toUInt(&ok);
    if (properties.contains("Connectivity") && ok) {
        veskSignin().noteConnectivity(static_cast<int>(connectivity));
    }
}

void Cdesktop_nm_connectivity::serviceGone()
{
    // NetworkManager went away: the own symptom (every DoT server failing with a link up) still offers the mode,
    // and a mode on still ends by its other ways.
    m_checkAddress.clear();
}

const char* Cdesktop_nm_connectivity::missingNote() const
{
    return "a network that wants a sign-in is seen only when every DoT server fails with a link up";
}

std::vector<std::string> DesktopNetworkServers()
{
    std::vector<std::string> servers;
    if (Cdesktop_nm_dns* dns = Cdesktop_nm_dns::instance()) {
        std::vector<Cnm_dns_entry> entries = dns->entries();
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Cnm_dns_entry& a, const Cnm_dns_entry& b) { return a.priority < b.priority; });
        for (const Cnm_dns_entry& e : entries) {
            if (e.vpn) {
                continue;  // a VPN's servers know the VPN's names, not the network's sign-in page
            }
            for (const std::string& s : e.nameservers) {
                if (std::find(servers.begin(), servers.end(), s) == servers.end()) {
                    servers.push_back(s);
                }
            }
        }
    }
    // Loopback and other unusable ones are left out by the mode itself; none left, the files are asked.
    std::string text;
    for (const std::string& s : servers) {
        text += "nameserver " + s + "\n";
    }
    std::vector<std::string> usable = veskResolvConfServers(text);
    return usable.empty() ? veskNetworkServersFromFiles() : usable;
}

QString DesktopSigninAddress()
{
    Cdesktop_nm_connectivity* reader = Cdesktop_nm_connectivity::instance();
    return reader != nullptr ? reader->checkAddress() : QString();
}
