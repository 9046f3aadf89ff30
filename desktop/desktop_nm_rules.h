// NetworkManager's DNS configuration turned into automatic forwarding rules: which of a connection's domains may
// be sent to that connection's own name servers. Plain C++, no bus: the reader hands it what it read.
//
// Runs on the caller's thread (the main thread, where the reader lives); keeps no state.
#pragma once

#include "db/db_rule.h"

#include <string>
#include <vector>

// One entry of the DnsManager's Configuration property: a connection's DNS settings.
struct Cnm_dns_entry
{
    std::vector<std::string> nameservers;
    std::vector<std::string> domains;  // search and routing domains; a routing domain starts with '~'
    std::string iface;
    int priority = 0;  // lower is preferred, as NetworkManager orders its connections
    bool vpn = false;
};

// The rules of the entries, the preferred entry's first (so of two connections claiming one domain, the preferred
// one keeps it). A VPN gives one rule per domain to its name servers. Any other connection (only when
// networkRules) gives rules only for the names a local network may own: its single-label domains that are not
// public suffixes, home.arpa and names below it and the reverse zones of private addresses among its domains, and,
// when a name server has a private address, home.arpa and the reverse zone of that server's range; never a public
// domain. "~.", a VPN without domains and a connection without usable name servers give nothing.
std::vector<Cdb_rule_row> DesktopNmRules(std::vector<Cnm_dns_entry> entries, bool networkRules);

// Whether a lower-case domain without a final dot is one a local network may own (the test above), and the
// reverse zone a private address belongs to ("" for a public one).
bool DesktopIsPrivateDomain(const std::string& domain);
std::string DesktopPrivateReverseZone(const std::string& address);
