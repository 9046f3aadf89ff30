// Which of NetworkManager's domains become automatic rules: a VPN's all, a local network's only its own names.
#include "desktop/desktop_nm_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using Rows = std::vector<std::string>;

Rows texts(const std::vector<Cdb_rule_row>& rows)
{
    Rows out;
    for (const Cdb_rule_row& r : rows) {
        out.push_back(r.domain + " " + r.server + " [" + r.label + "]");
    }
    return out;
}

TEST(NmRules, AVpnGivesEachDomainToItsServersAndNothingWithoutDomains)
{
    const std::vector<Cnm_dns_entry> entries = {
        {{"10.8.0.1", "10.8.0.2"}, {"Corp.Example.", "~lab.example", "~."}, "tun0", 50, true},
        {{"10.9.0.1"}, {}, "tun1", 50, true},                                   // routing only: changes nothing
        {{"10.7.0.1"}, {"~."}, "tun2", 50, true},                               // default route only: nothing either
        {{"not an address", "fe80::1%tun3"}, {"x.example"}, "tun3", 50, true},  // no usable server
    };
    EXPECT_EQ(texts(DesktopNmRules(entries, true)),
              (Rows{"corp.example 10.8.0.1 [VPN tun0]", "corp.example 10.8.0.2 [VPN tun0]",
                    "lab.example 10.8.0.1 [VPN tun0]", "lab.example 10.8.0.2 [VPN tun0]"}));
}

TEST(NmRules, ALocalNetworkGetsOnlyTheNamesItMayOwn)
{
    const std::vector<Cnm_dns_entry> home = {
        {{"192.168.1.1"},
         {"lan", "example.com", "com", "shop", "router.home.arpa", "10.in-addr.arpa", "172.in-addr.arpa",
          "1.168.192.in-addr.arpa", "8.8.8.in-addr.arpa", "d.f.ip6.arpa", "f.ip6.arpa", "arpa"},
         "wlan0",
         100,
         false},
    };
    // Not example.com (a hotel's search domain), not a top-level domain, no public reverse zone.
    EXPECT_EQ(texts(DesktopNmRules(home, true)),
              (Rows{"lan 192.168.1.1 [network wlan0]", "router.home.arpa 192.168.1.1 [network wlan0]",
                    "10.in-addr.arpa 192.168.1.1 [network wlan0]", "1.168.192.in-addr.arpa 192.168.1.1 [network wlan0]",
                    "d.f.ip6.arpa 192.168.1.1 [network wlan0]", "168.192.in-addr.arpa 192.168.1.1 [network wlan0]",
                    "home.arpa 192.168.1.1 [network wlan0]"}));
    EXPECT_TRUE(DesktopNmRules(home, false).empty());  // the user turned the network's own rules off

    // A network whose name server is public gets its private domains, but neither home.arpa nor a reverse zone.
    const std::vector<Cnm_dns_entry> cafe = {{{"203.0.113.53"}, {"example.com", "home"}, "eth0", 100, false}};
    EXPECT_EQ(texts(DesktopNmRules(cafe, true)), (Rows{"home 203.0.113.53 [network eth0]"}));
}

TEST(NmRules, ThePreferredConnectionComesFirstAndVpnsStayOnWhenNetworkRulesAreOff)
{
    const std::vector<Cnm_dns_entry> entries = {
        {{"192.168.1.1"}, {"lan"}, "wlan0", 100, false},
        {{"10.8.0.1"}, {"lan"}, "tun0", 50, true},
    };
    const Rows rows = texts(DesktopNmRules(entries, true));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "lan 10.8.0.1 [VPN tun0]");
    EXPECT_EQ(texts(DesktopNmRules(entries, false)), (Rows{"lan 10.8.0.1 [VPN tun0]"}));
}

TEST(NmRules, PrivateReverseZones)
{
    const std::tuple<const char*, const char*> cases[] = {
        {"10.1.2.3", "10.in-addr.arpa"},
        {"172.16.0.1", "16.172.in-addr.arpa"},
        {"172.31.9.9", "31.172.in-addr.arpa"},
        {"172.32.0.1", ""},
        {"192.168.7.1", "168.192.in-addr.arpa"},
        {"192.169.0.1", ""},
        {"8.8.8.8", ""},
        {"fd12::1", "d.f.ip6.arpa"},
        {"fc00::1", "c.f.ip6.arpa"},
        {"2001:db8::1", ""},
        {"fe80::1", ""},
        {"nonsense", ""},
    };
    for (const auto& [address, zone] : cases) {
        EXPECT_EQ(DesktopPrivateReverseZone(address), zone) << address;
    }
}

}  // namespace
