// NetworkManager's DNS configuration turned into automatic forwarding rules.
#include "desktop/desktop_nm_rules.h"

#include "db/db_input.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The public suffix list: the newer of the one built into libpsl and the system's copy; loaded once, kept to exit.
const psl_ctx_t* public_suffixes()
{
    static const psl_ctx_t* ctx = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return ctx;
}

// The labels of a domain, first (leftmost) first.
std::vector<std::string> split_labels(const std::string& domain)
{
    std::vector<std::string> labels;
    size_t start = 0;
    for (;;) {
        const size_t dot = domain.find('.', start);
        labels.push_back(domain.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            return labels;
        }
        start = dot + 1;
    }
}

// An octet label: 1 to 3 digits, at most 255. -1 when it is not one.
int octet(const std::string& label)
{
    if (label.empty() || label.size() > 3 || label.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    const int value = atoi(label.c_str());
    return value <= 255 ? value : -1;
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether a reverse zone lies wholly inside a private range: 10/8, 172.16/12, 192.168/16, fc00::/7.
bool is_private_reverse_zone(const std::string& domain)
{
    if (ends_with(domain, ".in-addr.arpa")) {
        std::vector<std::string> labels = split_labels(domain.substr(0, domain.size() - strlen(".in-addr.arpa")));
        std::reverse(labels.begin(), labels.end());  // now the address's octets in order
        if (labels.size() > 4) {
            return false;
        }
        std::vector<int> octets;
        for (const std::string& l : labels) {
            if (octet(l) < 0) {
                return false;
            }
            octets.push_back(octet(l));
        }
        if (octets[0] == 10) {
            return true;
        }
        return octets.size() >= 2 &&
               ((octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) || (octets[0] == 192 && octets[1] == 168));
    }
    if (ends_with(domain, ".ip6.arpa")) {
        std::vector<std::string> nibbles = split_labels(domain.substr(0, domain.size() - strlen(".ip6.arpa")));
        std::reverse(nibbles.begin(), nibbles.end());
        if (nibbles.size() < 2 || nibbles.size() > 32) {
            return false;
        }
        for (const std::string& n : nibbles) {
            if (n.size() != 1 || !isxdigit(static_cast<unsigned char>(n[0]))) {
                return false;
            }
        }
        return nibbles[0] == "f" && (nibbles[1] == "c" || nibbles[1] == "d");
    }
    return false;
}

std::string lower_domain(std::string domain)
{
    if (!domain.empty() && domain[0] == '~') {
        domain.erase(0, 1);  // a routing domain: routed the same way here
    }
    if (!domain.empty() && domain.back() == '.') {
        domain.pop_back();
    }
    for (char& c : domain) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return domain;
}

}  // namespace

bool DesktopIsPrivateDomain(const std::string& domain)
{
    if (domain.empty()) {
        return false;
    }
    if (domain.find('.') == std::string::npos) {
        // A single label the public suffix list does not know ("lan", "home"); "com" or "shop" would take a
        // whole top-level domain away from the public servers.
        return psl_is_public_suffix2(public_suffixes(), domain.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) == 0;
    }
    return domain == "home.arpa" || ends_with(domain, ".home.arpa") || is_private_reverse_zone(domain);
}

std::string DesktopPrivateReverseZone(const std::string& address)
{
    unsigned char b[16];
    if (inet_pton(AF_INET, address.c_str(), b) == 1) {
        if (b[0] == 10) {
            return "10.in-addr.arpa";
        }
        if ((b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168)) {
            return std::to_string(b[1]) + "." + std::to_string(b[0]) + ".in-addr.arpa";
        }
        return "";
    }
    if (inet_pton(AF_INET6, address.c_str(), b) == 1 && (b[0] & 0xFE) == 0xFC) {
        return std::string(1, "0123456789abcdef"[b[0] & 0x0F]) + ".f.ip6.arpa";
    }
    return "";
}

std::vector<Cdb_rule_row> DesktopNmRules(std::vector<Cnm_dns_entry> entries, bool networkRules)
{
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Cnm_dns_entry& a, const Cnm_dns_entry& b) { return a.priority < b.priority; });
    std::vector<Cdb_rule_row> rows;
    for (const Cnm_dns_entry& e : entries) {
        if (!e.vpn && !networkRules) {
            continue;
        }
        std::vector<std::string> servers;
        for (const std::string& ns : e.nameservers) {
            Cdb_rule_server parsed;
            if (db_rule_server_parse(ns.c_str(), &parsed) == 0 && !parsed.tls && parsed.port == 53) {
                servers.push_back(parsed.addr);
            }
        }
        if (servers.empty() || (e.vpn && e.domains.empty())) {
            continue;  // nothing to ask, or a routing-only VPN: the public servers keep every name
        }
        std::vector<std::string> domains;
        for (const std::string& d : e.domains) {
            const std::string domain = lower_domain(d);
            if (!domain.empty() && (e.vpn || DesktopIsPrivateDomain(domain))) {
                domains.push_back(domain);
            }
        }
        if (!e.vpn) {
            // A name server on a private address is the local network's own: it also knows home.arpa and the
            // reverse names of its range, which no public server does.
            bool local = false;
            for (const std::string& s : servers) {
                const std::string zone = DesktopPrivateReverseZone(s);
                if (!zone.empty()) {
                    domains.push_back(zone);
                    local = true;
                }
            }
            if (local) {
                domains.push_back("home.arpa");
            }
        }
        const std::string label = (e.vpn ? "VPN " : "network ") + e.iface;
        for (const std::string& d : domains) {
            for (const std::string& s : servers) {
                rows.push_back({d, s, "", label});
            }
        }
    }
    return rows;
}
