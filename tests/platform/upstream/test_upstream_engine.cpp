// The upstream engine driven by hand, without its threads: one turn of its loop when a call in it ends
// exchanges and attempts that the same turn has still to act on (a lookup of a server's name that ends fails the
// questions waiting on that name), and a random order of the engine's events.
#include "platform/dns/dns_wire.h"
#include "platform/upstream/upstream_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kMsNs = 1000000LL;
constexpr int64_t kSecNs = 1000 * kMsNs;

// A loopback port that listens and never accepts, so a connection to it is under way for as long as the test
// needs (the engine is never polled).
class Clistener
{
public:
    explicit Clistener(const char* address = "127.0.0.1", uint16_t port = 0)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address, &sa.sin_addr);
        socklen_t len = sizeof sa;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(m_fd, 512) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
            m_port = ntohs(sa.sin_port);
        }
    }
    ~Clistener()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    Clistener(const Clistener&) = delete;
    Clistener& operator=(const Clistener&) = delete;
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// An engine with no threads: the test calls the steps of its loop itself, reads what each client was handed, and
// frees what is left at the end.
class Cbare_engine
{
public:
    Cbare_engine() { e.ctx = SSL_CTX_new(TLS_client_method()); }
    ~Cbare_engine()
    {
        e.reap();
        for (Cdot_exchange* ex : e.live) {
            for (Cdot_attempt* at : ex->attempts) {
                delete at;
            }
            delete ex->result;
            delete ex;
        }
        for (Cdot_server* s : e.servers) {
            for (Cdot_conn* c : s->conns) {
                SSL_free(c->ssl);
                if (c->fd >= 0) {
                    close(c->fd);
                }
                delete c;
            }
            SSL_SESSION_free(s->session);
            delete s;
        }
        for (Cdot_client_state* st : clients) {
            for (Cdot_result* r : st->pending) {
                delete r;
            }
            delete st;
        }
        SSL_CTX_free(e.ctx);
    }
    Cbare_engine(const Cbare_engine&) = delete;
    Cbare_engine& operator=(const Cbare_engine&) = delete;

    // A client's question for name to servers, started as the engine starts what query() queued; its deadline is
    // the given one.
    Cdot_exchange* ask(const std::vector<std::string>& servers, uint16_t port, const std::string& name,
                       int64_t deadline)
    {
        auto* st = new Cdot_client_state;
        st->busy = true;
        clients.push_back(st);
        auto* ex = new Cdot_exchange;
        ex->result = new Cdot_result;
        ex->client = st;
        ex->count = static_cast<int>(servers.size());
        for (int i = 0; i < ex->count; ++i) {
            snprintf(ex->servers[i], DNS_SERVER_SIZE, "%s", servers[static_cast<size_t>(i)].c_str());
            ex->srv[i] = e.findServer(ex->servers[i], port);
        }
        ex->port = port;
        snprintf(ex->name, DNS_NAME_SIZE, "%s", name.c_str());
        ex->type = 1;
        ex->deadline = deadline;
        e.live.push_back(ex);
        e.advance(ex);
        return ex;
    }

    // What the engine's loop does after it has read the network: deadlines, queued questions, the end of the turn.
    void turn(int64_t now)
    {
        e.expire(now);
        e.sendQueued();
        e.reap();
    }

    // Results handed to clients, and clients with more than one (which must never happen).
    size_t results() const
    {
        size_t n = 0;
        for (const Cdot_client_state* st : clients) {
            n += st->pending.size();
        }
        return n;
    }
    size_t doubled() const
    {
        size_t n = 0;
        for (const Cdot_client_state* st : clients) {
            n += st->pending.size() > 1 ? 1 : 0;
        }
        return n;
    }

    Cdot_engine e;
    std::vector<Cdot_client_state*> clients;
};

Cdot_exchange* lookupOf(const Cdot_engine& e)
{
    for (Cdot_exchange* ex : e.live) {
        if (ex->lookupFor != nullptr) {
            return ex;
        }
    }
    return nullptr;
}

// A server by name, not in the hosts file, is looked up over DoT of a server given by address that never answers;
// the questions waiting for the name have their deadline or their hedge time in the very turn the lookup times
// out. Ending the lookup fails the waiting questions: the turn must not act on them again.
TEST(DotEngineTurn, ALookupThatTimesOutWithItsWaitersDueEndsEachWaiterOnce)
{
    struct Ccase
    {
        const char* what;
        int due;     // waiters whose deadline is this turn
        int hedged;  // waiters whose hedge time is this turn, deadline later
    };
    const Ccase cases[] = {
        {"due", 70, 0},
        {"hedged", 0, 70},
        {"due and hedged", 70, 70},
    };
    for (const Ccase& k : cases) {
        SCOPED_TRACE(k.what);
        Clistener silent;
        ASSERT_NE(silent.port(), 0);
        Cbare_engine b;
        const int64_t turnAt = KovRealMonoNowNs() + 5 * kSecNs;
        b.e.findServer("127.0.0.1", silent.port());  // known to the engine from another client's question
        std::vector<Cdot_exchange*> waiters;
        // The first question starts the name's resolution; the hosts file does not know it, so it is looked up.
        waiters.push_back(b.ask({"dot.test"}, silent.port(), "w0.test", turnAt));
        Cdot_resolved notInHosts;
        notInHosts.srv = waiters[0]->srv[0];
        notInHosts.rc = 1;
        b.e.resolved(notInHosts);
        Cdot_exchange* lookup = lookupOf(b.e);
        ASSERT_NE(lookup, nullptr);
        lookup->deadline = turnAt;
        for (int i = 1; i < k.due + k.hedged; ++i) {
            waiters.push_back(b.ask({"dot.test"}, silent.port(), "w" + std::to_string(i) + ".test", turnAt));
        }
        for (size_t i = 0; i < waiters.size(); ++i) {
            ASSERT_EQ(waiters[i]->attempts.size(), 1u);
            ASSERT_EQ(waiters[i]->attempts[0]->where, EX_RESOLVE);
            if (static_cast<int>(i) >= k.due) {
                waiters[i]->deadline = turnAt + kSecNs;
                waiters[i]->attempts[0]->hedgeAt = turnAt - kMsNs;
            }
        }
        b.turn(turnAt);
        EXPECT_EQ(b.results(), static_cast<size_t>(k.due + k.hedged));
        EXPECT_EQ(b.doubled(), 0u);
        EXPECT_TRUE(b.e.live.empty());
        for (const Cdot_client_state* st : b.clients) {
            ASSERT_EQ(st->pending.size(), 1u);
            EXPECT_FALSE(st->pending.front()->ok);
            EXPECT_FALSE(st->busy);
        }
    }
}

// The frame of an answer to (id, name, A): one A record of 192.0.2.9; cut leaves its last byte out.
std::vector<uint8_t> answerFrame(uint16_t id, const char* name, bool cut = false)
{
    uint8_t q[DNS_QUESTION_MAX];
    int n = DnsBuildQuestion(id, name, 1, q, sizeof q);
    std::vector<uint8_t> m(q, q + (n > 0 ? n : 0));
    if (m.size() < 12) {
        return m;
    }
    m[2] |= 0x80;  // QR
    m[7] = 1;      // one answer
    m[11] = 0;     // no OPT
    // The question ends where the OPT began: name, type, class.
    size_t end = 12;
    while (end < m.size() && m[end] != 0) {
        end += m[end] + 1U;
    }
    m.resize(end + 5);
    const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 9};
    m.insert(m.end(), rr, rr + sizeof rr);
    if (cut) {
        m.pop_back();
    }
    std::vector<uint8_t> f = {static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
    f.insert(f.end(), m.begin(), m.end());
    return f;
}

// What comes back on a connection, read as the engine reads it: the late answer to a question given up on is no
// fault; a right answer ends its question; an answer cut inside its record fails only its own question; an
// answer to no question asked breaks the connection, and the questions still on it fail at once.
TEST(DotEngineTurn, AnswersOnAConnectionAreTakenDroppedOrBreakIt)
{
    Clistener l;
    ASSERT_NE(l.port(), 0);
    Cbare_engine b;
    const int64_t now = KovRealMonoNowNs();
    std::vector<Cdot_exchange*> ex;
    std::vector<uint16_t> ids;
    for (int i = 0; i < 4; ++i) {
        ex.push_back(b.ask({"127.0.0.1"}, l.port(), "a" + std::to_string(i) + ".test", now + 10 * kSecNs));
        ASSERT_EQ(ex.back()->attempts.size(), 1u);
        ASSERT_EQ(ex.back()->attempts[0]->where, EX_CONN);
        ids.push_back(ex.back()->attempts[0]->upId);
    }
    Cdot_conn* c = ex[0]->attempts[0]->conn;
    for (Cdot_exchange* e : ex) {
        ASSERT_EQ(e->attempts[0]->conn, c);  // all pipelined on one connection
    }
    c->state = CONN_READY;  // as if its handshake were done
    ex[0]->deadline = now;  // the first is given up on at its bound
    b.turn(now);
    ASSERT_EQ(b.clients[0]->pending.size(), 1u);

    auto feed = [&](const std::vector<uint8_t>& frame) {
        c->in.insert(c->in.end(), frame.begin(), frame.end());
        b.e.parseFrames(c);
    };
    feed(answerFrame(ids[0], "a0.test"));  // late
    EXPECT_EQ(c->state, CONN_READY);
    feed(answerFrame(ids[1], "a1.test"));
    ASSERT_EQ(b.clients[1]->pending.size(), 1u);
    EXPECT_TRUE(b.clients[1]->pending.front()->ok);
    EXPECT_STREQ(b.clients[1]->pending.front()->addr, "192.0.2.9");
    feed(answerFrame(ids[2], "a2.test", true));
    ASSERT_EQ(b.clients[2]->pending.size(), 1u);
    EXPECT_FALSE(b.clients[2]->pending.front()->ok);
    EXPECT_EQ(b.clients[2]->pending.front()->reason, DOT_FAIL_BAD_ANSWER);
    EXPECT_EQ(c->state, CONN_READY);
    EXPECT_TRUE(b.clients[3]->pending.empty());
    feed(answerFrame(ids[0], "a0.test"));  // a second answer to the same id is to no question asked
    EXPECT_EQ(c->state, CONN_DEAD);
    ASSERT_EQ(b.clients[3]->pending.size(), 1u);
    EXPECT_EQ(b.clients[3]->pending.front()->reason, DOT_FAIL_BAD_ANSWER);
    b.turn(now);
}

// Where each attempt of a live exchange is, it is found there, and nothing gone is still reachable.
void expectConsistent(const Cdot_engine& e)
{
    for (const Cdot_exchange* ex : e.live) {
        ASSERT_FALSE(ex->gone);
        for (const Cdot_attempt* at : ex->attempts) {
            ASSERT_FALSE(at->gone);
            ASSERT_EQ(at->ex, ex);
            if (at->where == EX_CONN) {
                ASSERT_NE(at->conn, nullptr);
                ASSERT_NE(at->conn->state, CONN_DEAD);
                const auto& o = at->conn->outstanding;
                ASSERT_NE(std::find(o.begin(), o.end(), at), o.end());
            } else if (at->where == EX_RESOLVE) {
                const auto& w = at->srv->waiting;
                ASSERT_NE(std::find(w.begin(), w.end(), at), w.end());
            } else {
                ASSERT_NE(std::find(e.retry.begin(), e.retry.end(), at), e.retry.end());
            }
        }
    }
}

// Questions, resolutions, answers, dead connections and turns in a random order (a fixed set of seeds, so a
// failure is repeatable): every client gets exactly one result, never two, and the engine's lists stay whole.
TEST(DotEngineTurn, EventsInAnyOrderEndEveryQuestionExactlyOnce)
{
    Clistener a("127.0.0.1");
    ASSERT_NE(a.port(), 0);
    Clistener b2("127.0.0.2", a.port());
    const bool two = b2.port() != 0;
    const uint16_t port = a.port();
    const std::vector<std::string> names = {"127.0.0.1", two ? "127.0.0.2" : "127.0.0.1", "dot.test", "dot2.test"};
    uint8_t msg[DNS_QUESTION_MAX];
    const int msgLen = DnsBuildQuestion(0, "x.test", 1, msg, sizeof msg);
    ASSERT_GT(msgLen, 0);
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
        Cbare_engine b;
        int64_t clock = KovRealMonoNowNs();
        for (int step = 0; step < 300; ++step) {
            switch (pick(6)) {
            case 0:
            case 1: {
                std::vector<std::string> servers;
                for (size_t n = 1 + pick(3); n > 0; --n) {
                    servers.push_back(names[pick(names.size())]);
                }
                b.ask(servers, port, "q" + std::to_string(step) + ".test",
                      clock + static_cast<int64_t>(pick(3000)) * kMsNs);
                break;
            }
            case 2: {  // the resolver's word on a name asked of it: in the hosts file or not
                if (b.e.resolveReq.empty()) {
                    break;
                }
                Cdot_resolved r;
                r.srv = b.e.resolveReq.front();
                b.e.resolveReq.pop_front();
                r.rc = static_cast<int>(pick(2));
                auto* v4 = reinterpret_cast<sockaddr_in*>(&r.addr);
                v4->sin_family = AF_INET;
                v4->sin_port = htons(port);
                inet_pton(AF_INET, "127.0.0.1", &v4->sin_addr);
                r.addrLen = sizeof(sockaddr_in);
                b.e.resolved(r);
                break;
            }
            case 3:
            case 4: {  // an answer, or a connection that dies, on any connection with questions
                std::vector<Cdot_conn*> busy;
                for (Cdot_server* s : b.e.servers) {
                    for (Cdot_conn* c : s->conns) {
                        if (c->state != CONN_DEAD && !c->outstanding.empty()) {
                            busy.push_back(c);
                        }
                    }
                }
                if (busy.empty()) {
                    break;
                }
                Cdot_conn* c = busy[pick(busy.size())];
                if (pick(2) == 0) {
                    b.e.answered(c->outstanding[pick(c->outstanding.size())], 0, "127.0.0.1", 300, msg, msgLen);
                } else {
                    const int reasons[] = {DOT_FAIL_CLOSED, DOT_FAIL_TIMEOUT, DOT_FAIL_TLS, DOT_FAIL_BAD_ANSWER};
                    b.e.failConn(c, reasons[pick(4)], "test");
                }
                break;
            }
            default:
                clock += static_cast<int64_t>(pick(1600)) * kMsNs;
                b.turn(clock);
                break;
            }
            ASSERT_EQ(b.doubled(), 0u) << "step " << step;
            expectConsistent(b.e);
            if (HasFatalFailure()) {
                return;
            }
        }
        // Past every deadline, each question has ended.
        for (int i = 0; i < 3; ++i) {
            clock += 5 * kSecNs;
            b.turn(clock);
        }
        EXPECT_TRUE(b.e.live.empty());
        EXPECT_EQ(b.results(), b.clients.size());
        EXPECT_EQ(b.doubled(), 0u);
    }
}

}  // namespace
