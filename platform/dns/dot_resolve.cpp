// Server names on the DNS-over-TLS engine: the resolver thread looks them up in the hosts file. Never through
// the system's resolver: on a machine set up to use this program that question would come back to us, and
// anywhere else it would leave in clear text.
#include "dot_engine.h"

#include "../base/kov_str.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

std::mutex g_hostsMtx;                   // guards g_hostsPath
std::string g_hostsPath = "/etc/hosts";  // NOLINT(cert-err58-cpp): a plain string, set before threads start

std::string hostsPath()
{
    std::lock_guard<std::mutex> lock(g_hostsMtx);  // guards g_hostsPath
    return g_hostsPath;
}

// Fills addr with host's address from the hosts file at path, IPv4 before IPv6 (an IPv6 address listed for a
// name often has no route). true when found.
bool lookUpHosts(const std::string& path, const char* host, uint16_t port, sockaddr_storage* addr, socklen_t* len)
{
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        return false;
    }
    bool have4 = false;
    bool have6 = false;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    char line[1024];
    while (!have4 && fgets(line, sizeof line, f) != nullptr) {
        char* hash = strchr(line, '#');
        if (hash != nullptr) {
            *hash = 0;
        }
        char* save = nullptr;
        const char* ip = strtok_r(line, " \t\r\n", &save);
        if (ip == nullptr) {
            continue;
        }
        bool match = false;
        for (const char* n = strtok_r(nullptr, " \t\r\n", &save); n != nullptr && !match;
             n = strtok_r(nullptr, " \t\r\n", &save)) {
            match = strcasecmp(n, host) == 0;
        }
        if (!match) {
            continue;
        }
        if (inet_pton(AF_INET, ip, &v4.sin_addr) == 1) {
            have4 = true;
        } else if (!have6 && inet_pton(AF_INET6, ip, &v6.sin6_addr) == 1) {
            have6 = true;
        }
    }
    fclose(f);
    if (have4) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        memcpy(addr, &v4, sizeof v4);
        *len = sizeof v4;
    } else if (have6) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        memcpy(addr, &v6, sizeof v6);
        *len = sizeof v6;
    }
    return have4 || have6;
}

}  // namespace

void Cdot_engine::resolve()
{
    for (;;) {
        Cdot_server* s = nullptr;
        char host[DNS_SERVER_SIZE];
        uint16_t port = 0;
        {
            std::unique_lock<std::mutex> lock(mtx);  // guards resolveReq
            resolveCv.wait(lock, [this] { return !resolveReq.empty(); });
            s = resolveReq.front();
            resolveReq.pop_front();
            KovCopyStr(host, s->host, DNS_SERVER_SIZE - 1);  // host and port never change after creation
            port = s->port;
        }
        Cdot_resolved r;
        r.srv = s;
        r.rc = lookUpHosts(hostsPath(), host, port, &r.addr, &r.addrLen) ? 0 : 1;
        {
            std::lock_guard<std::mutex> lock(mtx);  // guards resolvedQ
            resolvedQ.push_back(r);
        }
        uint64_t one = 1;
        (void)!write(wakeFd, &one, sizeof one);
    }
}

void Cdns_tls_client::setHostsFile(const char* path)
{
    std::lock_guard<std::mutex> lock(g_hostsMtx);  // guards g_hostsPath
    g_hostsPath = path != nullptr ? path : "/etc/hosts";
}
