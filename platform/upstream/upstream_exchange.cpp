// Failover on the DNS-over-TLS engine: which server an exchange asks next, hedging a silent server, and how an
// exchange's attempts end (answered, failed for certain, cancelled, timed out).
#include "upstream_engine.h"

#include "../base/kov_str.h"

#include <algorithm>
#include <new>

namespace {

constexpr int64_t kMsNs = 1000000LL;
constexpr int64_t kLimitFloorNs = 250 * kMsNs;
constexpr int64_t kLimitCeilingNs = 1500 * kMsNs;

}  // namespace

// How long an attempt may stay silent before the next server is asked too: three round trips for the question,
// two more when the connection has still to be made. A round trip not known yet: the ceiling, or the floor for
// a server that has failed (its probe stays out after another server answered, so it costs the client little).
int64_t Cdot_engine::attemptLimitNs(const Cdot_server* s, bool ready)
{
    if (s->srttNs == 0) {
        return s->fails > 0 ? kLimitFloorNs : kLimitCeilingNs;
    }
    return std::clamp(s->srttNs * (ready ? 3 : 5), kLimitFloorNs, kLimitCeilingNs);
}

// The next server for ex, made an attempt and added to ex's attempts; null when no server is left to ask. *early
// is set when every server is backing off or being probed: the attempt (if any) is then only the probe of the
// server whose back-off ends first, and ex is to fail at once.
Cdot_attempt* Cdot_engine::pickNext(Cdot_exchange* ex, int64_t now, bool* early)
{
    *early = false;
    int pick = -1;
    Cdot_server* srv = nullptr;
    for (int i = 0; i < ex->count && pick < 0; ++i) {
        Cdot_server* s = ex->tried[i] ? nullptr : ex->srv[i];
        if (s != nullptr && usable(s, now)) {
            pick = i;
            srv = s;
        }
    }
    // Every server is backing off (or has its probe out): the client hears so at once rather than waiting on a
    // server known to fail, and the one whose back-off ends first, unless its probe is out already, is probed
    // with the question so that it is back as soon as it answers.
    if (srv == nullptr && ex->made == 0) {
        int told = -1;  // the server whose failure the client is told of: the one probed, else the first
        for (int i = 0; i < ex->count; ++i) {
            Cdot_server* s = ex->tried[i] ? nullptr : ex->srv[i];
            if (s == nullptr) {
                continue;
            }
            told = told < 0 ? i : told;
            if (!s->probing && (pick < 0 || s->backoffUntil < ex->srv[pick]->backoffUntil)) {
                pick = i;
            }
        }
        if (told >= 0) {
            const Cdot_server* s = ex->srv[pick >= 0 ? pick : told];
            *early = true;
            ex->lastReason = s->health.lastReason != 0 ? s->health.lastReason : DOT_FAIL_CONNECT;
            KovCopyStr(ex->lastServer, s->text, DNS_SERVER_SIZE - 1);
            DotSetDetail(ex->lastDetail, "every server is backing off after failures");
        }
    }
    if (pick < 0) {
        return nullptr;
    }
    srv = ex->srv[pick];
    // A duplicate in the list is the same server: asked once.
    for (int i = 0; i < ex->count; ++i) {
        if (!ex->tried[i] && ex->srv[i] == srv) {
            ex->tried[i] = true;
        }
    }
    auto* at = new (std::nothrow) Cdot_attempt;
    if (at == nullptr) {
        return nullptr;
    }
    ex->made += 1;
    at->ex = ex;
    at->srv = srv;
    at->started = now;
    at->hedgeAt = now + kLimitCeilingNs;  // attachTo sets the server's own limit
    if (srv->fails > 0 && !srv->probing) {
        at->probe = true;
        srv->probing = true;
    }
    ex->attempts.push_back(at);
    return at;
}

// Starts ex on its next usable server. When none is left and nothing is under way, ex fails with the last
// failure. ex may be gone on return.
void Cdot_engine::advance(Cdot_exchange* ex)
{
    if (ex->delivered) {
        if (ex->attempts.empty()) {
            retire(ex);  // answered already; its last probe has ended
        }
        return;
    }
    for (;;) {
        bool early = false;
        Cdot_attempt* at = pickNext(ex, KovRealMonoNowNs(), &early);
        if (at == nullptr) {
            if (ex->attempts.empty() || early) {
                fail(ex, ex->lastReason, ex->lastServer, ex->lastDetail);
            }
            return;
        }
        char detail[kDotDetailSize] = {};
        int rc = dispatch(at, detail);
        if (rc == 0) {
            if (early) {
                at->hedgeAt = 0;  // only a probe: it tells the server's health, the client has its answer
                fail(ex, ex->lastReason, ex->lastServer, ex->lastDetail);
            }
            return;
        }
        dropAttempt(at, rc, detail);
    }
}

// Ends a failed attempt: its server's health learns of it, and ex keeps the failure as its last.
void Cdot_engine::dropAttempt(Cdot_attempt* at, int reason, const char* detail)
{
    Cdot_exchange* ex = at->ex;
    detach(at);
    ex->attempts.erase(std::find(ex->attempts.begin(), ex->attempts.end(), at));
    ex->lastReason = reason;
    KovCopyStr(ex->lastServer, at->srv->text, DNS_SERVER_SIZE - 1);
    DotSetDetail(ex->lastDetail, detail);
    noteFailure(at->srv, reason, detail);
    bury(at);
}

// A certain failure: the question goes to the next usable server at once. The exchange may be gone on return.
void Cdot_engine::failAttempt(Cdot_attempt* at, int reason, const char* detail)
{
    Cdot_exchange* ex = at->ex;
    dropAttempt(at, reason, detail);
    advance(ex);
}

// Another server answered first. A server that stayed silent past its limit, and has answered nothing since it
// was asked, counts as failing, so that the next questions skip it; one that answers others is only slow.
void Cdot_engine::cancelAttempt(Cdot_attempt* at)
{
    Cdot_server* s = at->srv;
    detach(at);
    if (at->late && s->lastAnswerAt < at->started) {
        noteFailure(s, DOT_FAIL_TIMEOUT, "silent while another server answered");
    }
    bury(at);
}

void Cdot_engine::answered(Cdot_attempt* at, int rcode, const char* addr, uint32_t ttl, const uint8_t* msg, int len)
{
    Cdot_exchange* ex = at->ex;
    Cdot_server* by = at->srv;
    int64_t now = KovRealMonoNowNs();
    detach(at, true);
    at->srv->lastAnswerAt = now;
    noteAnswer(at->srv, at->onEstablished ? now - at->started : 0);
    ex->attempts.erase(std::find(ex->attempts.begin(), ex->attempts.end(), at));
    bury(at);
    if (ex->delivered) {
        advance(ex);  // a probe's late answer: it only tells the server's health
        return;
    }
    // A probe stays out until its server has answered or failed; the others are not needed any more.
    std::vector<Cdot_attempt*> others;
    others.swap(ex->attempts);
    for (Cdot_attempt* o : others) {
        if (o->probe) {
            o->hedgeAt = 0;
            ex->attempts.push_back(o);
        } else {
            cancelAttempt(o);
        }
    }
    succeed(ex, by, rcode, addr, ttl, msg, len);
}

// The exchange bound passed: every server still asked failed it.
void Cdot_engine::timeOut(Cdot_exchange* ex)
{
    std::vector<Cdot_attempt*> v;
    v.swap(ex->attempts);
    int reason = DOT_FAIL_TIMEOUT;
    char detail[kDotDetailSize] = {};
    for (Cdot_attempt* at : v) {
        Cdot_conn* c = at->conn;
        if (c != nullptr && c->state == CONN_READY) {
            c->noReuse = true;  // a question on it went unanswered
        }
        detach(at);
        // Over UDP, a question that only met datagrams with its id to another question.
        const bool bad = at->discarded;
        Ckov_tmp_str_proxy(detail, kDotDetailSize)
            .append(bad ? "only answers to another question within %d ms" : "no answer within %d ms",
                    g_dotTimeoutMs.load());
        reason = bad ? DOT_FAIL_BAD_ANSWER : DOT_FAIL_TIMEOUT;
        KovCopyStr(ex->lastServer, at->srv->text, DNS_SERVER_SIZE - 1);
        noteFailure(at->srv, reason, detail);
        bury(at);
    }
    if (ex->delivered) {
        retire(ex);  // only its probes were left
        return;
    }
    fail(ex, reason, ex->lastServer, detail);
}
