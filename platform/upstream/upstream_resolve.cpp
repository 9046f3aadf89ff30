// Server names on the DNS-over-TLS engine: the resolver thread looks them up in the hosts file, and a name not
// there is asked over DoT of a server given by address. Never through the system's resolver: on a machine set up
// to use this program that question would come back to us, and anywhere else it would leave in clear text.
#include "upstream_engine.h"

#include "../base/kov_str.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr int64_t kResolveCacheNs = 300LL * 1000 * 1000 * 1000;  // a server name's address is kept 5 minutes
constexpr int64_t kResolveRetryNs = 5LL * 1000 * 1000 * 1000;    // after a failed resolution, 5 s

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

// Engine thread: the hosts file's word on a server's name (or a lookup's over DoT). Not found there: asked over
// DoT when a server given by address is at hand, and the waiting questions wait on.
void Cdot_engine::resolved(const Cdot_resolved& r)
{
    Cdot_server* s = r.srv;
    if (r.rc != 0 && !s->lookingUp && lookUpOverDot(s)) {
        return;
    }
    s->resolving = false;
    s->lookingUp = false;
    std::vector<Cdot_attempt*> waiting;
    waiting.swap(s->waiting);
    int64_t now = KovRealMonoNowNs();
    if (r.rc == 0) {
        s->addr = r.addr;
        s->addrLen = r.addrLen;
        s->resolvedUntil = now + kResolveCacheNs;
    } else {
        s->resolvedUntil = now + kResolveRetryNs;  // an old address, if any, serves meanwhile
        s->failedUntil = now + kResolveRetryNs;
    }
    // Each attempt here belongs to another exchange (one server per exchange at most once).
    for (Cdot_attempt* at : waiting) {
        if (at->gone) {
            continue;  // its exchange ended while an earlier one went on
        }
        at->where = EX_QUEUED;
        char detail[kDotDetailSize] = {};
        int rc = DOT_FAIL_CONNECT;
        if (s->addrLen == 0) {
            DotSetDetail(detail,
                         "the server's name is neither in the hosts file nor known to a server given by address");
        } else {
            rc = attach(at, detail);
        }
        if (rc != 0) {
            failAttempt(at, rc, detail);
        }
    }
}

// Asks for s's address (A) over DoT of a server given by address, in the user's list, that is answering, or at
// least not failing. false when there is none, or the lookup cannot start.
bool Cdot_engine::lookUpOverDot(Cdot_server* s)
{
    Cdot_server* via = nullptr;
    int64_t now = KovRealMonoNowNs();
    for (Cdot_server* o : servers) {
        // Never a plain server: the name would leave in clear. Never a server with a given text (a forwarding
        // rule's): it answers only for the names its caller gives it. Only one of the user's list.
        if ((!o->isIp && !o->fixedAddr) || o->unusable || o->transport != UPSTREAM_TLS || o->given[0] != 0 ||
            !o->listed || o->port != s->port || !usable(o, now)) {
            continue;
        }
        if (via == nullptr || (o->health.answers > 0 && via->health.answers == 0)) {
            via = o;  // one that has answered before, if any
        }
    }
    if (via == nullptr) {
        return false;
    }
    auto* ex = new (std::nothrow) Cdot_exchange;
    auto* r = new (std::nothrow) Cdot_result;
    if (ex == nullptr || r == nullptr) {
        delete ex;
        delete r;
        return false;
    }
    ex->result = r;
    ex->lookupFor = s;
    ex->count = 1;
    KovCopyStr(ex->servers[0], via->text, DNS_SERVER_SIZE - 1);
    ex->srv[0] = via;
    KovCopyStr(ex->lastServer, via->text, DNS_SERVER_SIZE - 1);
    ex->port = via->port;
    ex->ports[0] = via->port;
    KovCopyStr(ex->name, s->host, DNS_NAME_SIZE - 1);
    ex->type = 1;  // A: IPv4 works nearly everywhere
    ex->deadline = now + static_cast<int64_t>(g_dotTimeoutMs.load()) * 1000000LL;
    s->lookingUp = true;
    live.push_back(ex);
    advance(ex);
    return true;
}

// The end of a lookup: the server's waiting questions go on with the address, or fail.
void Cdot_engine::lookedUp(Cdot_exchange* ex, Cdot_result* r)
{
    Cdot_resolved res;
    res.srv = ex->lookupFor;
    res.rc = 1;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&res.addr);
    if (r != nullptr && r->ok && r->rcode == 0 && inet_pton(AF_INET, r->addr, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(res.srv->port);
        res.addrLen = sizeof(sockaddr_in);
        res.rc = 0;
    }
    ex->result = nullptr;
    delete r;
    ex->delivered = true;
    if (ex->attempts.empty()) {
        unlive(ex);
        bury(ex);
    }
    resolved(res);
}

void Cdns_tls_client::setHostsFile(const char* path)
{
    std::lock_guard<std::mutex> lock(g_hostsMtx);  // guards g_hostsPath
    g_hostsPath = path != nullptr ? path : "/etc/hosts";
}
