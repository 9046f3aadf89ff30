// Server health on the DNS-over-TLS engine: answers and failures per server, the back-off that makes questions
// skip a failing server, the state changes told to the listener, the snapshot for windows, and the reset after a
// network change.
#include "dot_engine.h"

#include "../base/kov_str.h"

#include <algorithm>
#include <ctime>
#include <unistd.h>

namespace {

constexpr int64_t kMsNs = 1000000LL;
constexpr int64_t kBackoffFirstNs = 1000 * kMsNs;        // the first back-off
constexpr int64_t kBackoffMaxNs = 300LL * 1000 * kMsNs;  // doubling stops at 5 minutes

int64_t realNowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / kMsNs;
}

// Wall-clock milliseconds of the monotonic time t (0 stays 0).
int64_t wallMs(int64_t t, int64_t monoNow, int64_t realNow)
{
    return t == 0 ? 0 : realNow - (monoNow - t) / kMsNs;
}

}  // namespace

bool Cdot_engine::usable(const Cdot_server* s, int64_t now) const
{
    return s->fails == 0 || (now >= s->backoffUntil && !s->probing);
}

void Cdot_engine::noteAnswer(Cdot_server* s, int64_t rttNs)
{
    bool back = s->fails > 0;
    s->fails = 0;
    s->backoffNs = 0;
    s->backoffUntil = 0;
    s->failingSince = 0;
    s->probing = false;
    if (rttNs > 0) {
        // Smoothed as TCP smooths its round trip (RFC 6298), so one slow answer moves it only an eighth.
        s->srttNs = s->srttNs == 0 ? rttNs : s->srttNs + (rttNs - s->srttNs) / 8;
    }
    {
        std::lock_guard<std::mutex> lock(healthMtx);  // guards s->health
        s->health.answers += 1;
    }
    publishHealth(s);
    Fdot_health_listener fn = g_dotListener.load();
    if (back && fn != nullptr) {
        fn(s->text, true, 0, "");
    }
}

void Cdot_engine::noteFailure(Cdot_server* s, int reason, const char* detail)
{
    int64_t now = DotMonoNs();
    bool first = s->fails == 0;
    {
        std::lock_guard<std::mutex> lock(healthMtx);  // guards s->health
        s->health.failures += 1;
        s->health.lastReason = reason;
        DotSetDetail(s->health.lastDetail, detail);
    }
    s->lastErrorAt = now;
    s->probing = false;
    if (first) {
        s->failingSince = now;
    }
    // Questions that were already under way when the back-off began fail too; only a failure after it has ended
    // (the probe's) makes it longer.
    if (first || now >= s->backoffUntil) {
        s->fails += 1;
        s->backoffNs = s->backoffNs == 0 ? kBackoffFirstNs : std::min(s->backoffNs * 2, kBackoffMaxNs);
        s->backoffUntil = now + s->backoffNs;
    }
    publishHealth(s);
    Fdot_health_listener fn = g_dotListener.load();
    if (fn != nullptr) {
        fn(s->text, false, reason, detail);
    }
}

// Copies the engine thread's view of s into the snapshot's.
void Cdot_engine::publishHealth(Cdot_server* s)
{
    std::lock_guard<std::mutex> lock(healthMtx);  // guards s->health
    Cdot_health& h = s->health;
    h.consecutiveFailures = s->fails;
    h.srttMs = s->srttNs == 0 ? -1 : static_cast<int>((s->srttNs + kMsNs / 2) / kMsNs);
    h.state = s->fails > 0 ? DOT_HEALTH_FAILING : DOT_HEALTH_ANSWERING;
    // Kept monotonic here; the snapshot turns them into wall-clock times.
    h.failingSince = s->failingSince;
    h.backoffUntil = s->fails > 0 ? s->backoffUntil : 0;
    h.lastErrorAt = s->lastErrorAt;
}

// Engine thread: after a link or address change, or a resume, the kept connections are likely dead and the
// back-offs were earned on another network.
void Cdot_engine::resetNetwork()
{
    for (Cdot_server* s : servers) {
        for (Cdot_conn* c : s->conns) {
            if (c->state == CONN_READY && c->outstanding.empty()) {
                closeConn(c, true);
            } else {
                c->noReuse = true;
            }
        }
        s->backoffNs = 0;
        s->backoffUntil = 0;
        s->probing = false;
        publishHealth(s);
    }
}

std::vector<Cdot_health> Cdns_tls_client::healthSnapshot()
{
    std::vector<Cdot_health> out;
    Cdot_engine* e = Cdot_engine::current();
    if (e == nullptr) {
        return out;
    }
    int64_t mono = DotMonoNs();
    int64_t real = realNowMs();
    std::lock_guard<std::mutex> lock(e->healthMtx);  // guards servers and their health
    out.reserve(e->servers.size());
    for (const Cdot_server* s : e->servers) {
        Cdot_health h = s->health;
        if (h.state == DOT_HEALTH_FAILING && h.backoffUntil > mono) {
            h.state = DOT_HEALTH_BACKING_OFF;
            h.backoffLeftMs = (h.backoffUntil - mono + kMsNs - 1) / kMsNs;
        } else {
            h.backoffUntil = 0;
        }
        h.failingSince = wallMs(h.failingSince, mono, real);
        h.backoffUntil = wallMs(h.backoffUntil, mono, real);
        h.lastErrorAt = wallMs(h.lastErrorAt, mono, real);
        out.push_back(h);
    }
    return out;
}

void Cdns_tls_client::setHealthListener(Fdot_health_listener fn)
{
    g_dotListener.store(fn);
}

void Cdns_tls_client::networkChanged()
{
    Cdot_engine* e = Cdot_engine::current();
    if (e == nullptr) {
        return;
    }
    e->netChanged.store(true);
    uint64_t one = 1;
    (void)!write(e->wakeFd, &one, sizeof one);
}
