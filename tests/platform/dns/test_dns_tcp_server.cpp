// The TCP side of the DNS server: connections that try to hold their slots, deadlines, and answers that must reach
// their own connection only.
#include "common/dns_test_msg.h"
#include "platform/dns/dns_tcp_server.h"
#include "platform/dns/dns_udp_server.h"
#include "platform/dns/dns_wire.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int64_t MS = 1000 * 1000;

// Answers "v4" names at once and queues "queue" names for the test thread.
class Ctcp_listener : public Cdns_udp_server
{
public:
    std::mutex mtx;  // guards queued
    std::condition_variable cv;
    std::deque<std::pair<Ckov_uaddr, Cdns_query>> queued;

protected:
    void recvDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query) override
    {
        if (std::strncmp(query.name, "v4.", 3) == 0) {
            sendDNSResult(peer, query, "192.0.2.1", 300);
            return;
        }
        std::lock_guard<std::mutex> lock(mtx);
        queued.emplace_back(peer, query);
        cv.notify_all();
    }
};

Bytes framed_question(const char* name, uint16_t id)
{
    uint8_t buf[600];
    const int n = test_plain_question(id, name, 1, buf, sizeof(buf));
    Bytes b = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    b.insert(b.end(), buf, buf + (n > 0 ? n : 0));
    return b;
}

// A TCP connection to the server from 127.0.0.1, from fromPort when not 0.
int tcp_connect(uint16_t port, uint16_t fromPort = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fromPort != 0) {
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        Ckov_uaddr from;
        from.set("127.0.0.1", fromPort);
        EXPECT_EQ(bind(fd, from.sockAddr(), from.sockLen()), 0);
    }
    Ckov_uaddr to;
    to.set("127.0.0.1", port);
    EXPECT_EQ(connect(fd, to.sockAddr(), to.sockLen()), 0);
    return fd;
}

uint16_t local_port(int fd)
{
    sockaddr_in in4{};
    socklen_t len = sizeof(in4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&in4), &len);
    return ntohs(in4.sin_port);
}

void send_bytes(int fd, const Bytes& b)
{
    ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

// One length-framed message, waiting at most ms; empty when none came or the connection ended.
Bytes read_message(int fd, int ms)
{
    Bytes out;
    size_t want = 2;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) {
            return {};
        }
        uint8_t buf[4096];
        const ssize_t n = recv(fd, buf, std::min(sizeof(buf), want - out.size()), 0);
        if (n <= 0) {
            return {};
        }
        out.insert(out.end(), buf, buf + n);
        if (want == 2 && out.size() == 2) {
            want = static_cast<size_t>((out[0] << 8) | out[1]);
            out.clear();
        }
    }
    return out;
}

// True when the server ends the connection within ms (the bytes it may still send are read and dropped).
bool ended_within(int fd, int ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) {
            return false;
        }
        uint8_t buf[512];
        if (recv(fd, buf, sizeof(buf), 0) <= 0) {
            return true;
        }
    }
}

class TcpServer : public ::testing::Test
{
protected:
    void start(const Cdns_tcp_limits& limits)
    {
        server = new Ctcp_listener;
        ASSERT_EQ(server->bindDNSPort(0), 0);
        server->setTcpLimits(limits);
        port = server->getBoundPort();
        ASSERT_EQ(server->start(), 0);
    }
    void TearDown() override
    {
        if (server != nullptr) {
            server->stop();
            server->join();
            delete server;
        }
    }
    // Waits up to 2 seconds for the next queued query.
    bool takeQueued(Ckov_uaddr* peer, Cdns_query* query)
    {
        std::unique_lock<std::mutex> lock(server->mtx);
        if (!server->cv.wait_for(lock, std::chrono::seconds(2), [&] { return !server->queued.empty(); })) {
            return false;
        }
        *peer = server->queued.front().first;
        *query = server->queued.front().second;
        server->queued.pop_front();
        return true;
    }
    // Deadlines too long to end any connection within a test: only an eviction closes one.
    void startWithoutDeadlines()
    {
        Cdns_tcp_limits limits;
        limits.frameNs = limits.idleNs = limits.lifeNs = 120000 * MS;
        start(limits);
    }
    // A "queue" question on fd, taken from the queue unanswered.
    bool askUnanswered(int fd, uint16_t id, Ckov_uaddr* peer, Cdns_query* query)
    {
        send_bytes(fd, framed_question("queue.test", id));
        return takeQueued(peer, query);
    }
    // A v4 question on fd answered within ms.
    static bool answered(int fd, uint16_t id, int ms)
    {
        send_bytes(fd, framed_question("v4.test", id));
        const Bytes a = read_message(fd, ms);
        return a.size() >= 12 && ((a[0] << 8) | a[1]) == id;
    }

    Ctcp_listener* server = nullptr;
    uint16_t port = 0;
};

}  // namespace

// Every slot held by a connection that trickles an unfinished message: a new client is still answered at once,
// because the oldest trickle makes room. The deadlines are long here, so only that eviction can explain it.
TEST_F(TcpServer, SlowConnectionsCannotHoldTheTable)
{
    startWithoutDeadlines();
    std::vector<int> slow;
    for (int i = 0; i < DNS_TCP_CONNS; i++) {
        slow.push_back(tcp_connect(port));
        send_bytes(slow.back(), {0x00});                            // the first length byte, and no more
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // each trickle starts after the one before
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int round = 0; round < 3; round++) {
        const int fresh = tcp_connect(port);
        EXPECT_TRUE(answered(fresh, static_cast<uint16_t>(0x100 + round), 2000)) << round;
        EXPECT_TRUE(answered(fresh, static_cast<uint16_t>(0x200 + round), 2000)) << round;  // and stays served
        close(fresh);
    }
    EXPECT_TRUE(ended_within(slow[0], 2000));  // the oldest trickle made room
    EXPECT_FALSE(ended_within(slow[DNS_TCP_CONNS - 1], 100));
    for (int fd : slow) {
        close(fd);
    }
}

// Each way of holding a connection ends at its own bound: an unfinished message at the message deadline however
// steadily it trickles, a silent connection at the idle time, and a busy one at the lifetime.
TEST_F(TcpServer, DeadlinesEndHeldConnections)
{
    Cdns_tcp_limits limits;
    limits.frameNs = 500 * MS;
    limits.idleNs = 1000 * MS;
    limits.lifeNs = 4000 * MS;
    start(limits);
    struct Case
    {
        const char* what;
        int trickleMs;     // a byte of an unfinished message this often, 0 none
        int queriesMs;     // a whole query this often, 0 none
        int64_t earliest;  // the bound that must end it
        int64_t latest;    // before the next bound could
    };
    const Case cases[] = {
        {"unfinished message", 100, 0, limits.frameNs, limits.lifeNs - 500 * MS},
        {"silent", 0, 0, limits.idleNs, limits.lifeNs - 500 * MS},
        {"busy", 0, 200, limits.lifeNs, limits.lifeNs + 6000 * MS},
    };
    for (const Case& c : cases) {
        const int fd = tcp_connect(port);
        const auto from = Clock::now();
        const Bytes trickle = framed_question("v4.test", 7);
        size_t sent = 0;
        bool ended = false;
        while (!ended && Clock::now() - from < std::chrono::nanoseconds(c.latest)) {
            if (c.trickleMs > 0 && sent + 1 < trickle.size()) {
                send(fd, &trickle[sent++], 1, MSG_NOSIGNAL);
            }
            if (c.queriesMs > 0) {
                const Bytes q = framed_question("v4.test", 8);
                send(fd, q.data(), q.size(), MSG_NOSIGNAL);  // may meet the close already
                if (read_message(fd, 2000).empty()) {
                    ended = true;
                    break;
                }
            }
            ended = ended_within(fd, c.trickleMs + c.queriesMs > 0 ? c.trickleMs + c.queriesMs : 100);
        }
        const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from).count();
        EXPECT_TRUE(ended) << c.what;
        EXPECT_GE(took, c.earliest - 50 * MS) << c.what;
        close(fd);
    }
}

// A client whose connection was reset and a new connection from the same address and port: the first one's answer
// is dropped, never delivered to the second, which gets its own.
TEST_F(TcpServer, AnswersFollowTheirConnectionNotThePeerAddress)
{
    start(Cdns_tcp_limits());
    // A socket that only holds the client port, so that no other connection of the machine takes it meanwhile.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    Ckov_uaddr any;
    any.set("127.0.0.1", 0);
    ASSERT_EQ(bind(holder, any.sockAddr(), any.sockLen()), 0);
    const uint16_t from = local_port(holder);
    const int first = tcp_connect(port, from);
    send_bytes(first, framed_question("queue.test", 0x0001));
    Ckov_uaddr firstPeer;
    Cdns_query firstQuery{};
    ASSERT_TRUE(takeQueued(&firstPeer, &firstQuery));
    EXPECT_EQ(firstQuery.overTcp, 1);
    EXPECT_NE(firstQuery.linkId, 0u);
    linger reset{1, 0};  // close with a reset, so the port is free again at once
    setsockopt(first, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server sees the reset and frees the slot

    const int second = tcp_connect(port, from);
    send_bytes(second, framed_question("queue.test", 0x0002));
    Ckov_uaddr secondPeer;
    Cdns_query secondQuery{};
    ASSERT_TRUE(takeQueued(&secondPeer, &secondQuery));
    ASSERT_EQ(secondPeer.sockLen(), firstPeer.sockLen());
    ASSERT_EQ(std::memcmp(secondPeer.sockAddr(), firstPeer.sockAddr(), firstPeer.sockLen()), 0);  // the same peer
    EXPECT_NE(secondQuery.linkId, firstQuery.linkId);

    EXPECT_EQ(server->sendDNSResult(firstPeer, firstQuery, "192.0.2.66", 60), 1);  // its connection is gone
    EXPECT_TRUE(read_message(second, 300).empty());
    EXPECT_EQ(server->sendDNSResult(secondPeer, secondQuery, "192.0.2.77", 60), 0);
    const Bytes a = read_message(second, 2000);
    ASSERT_GE(a.size(), 16u);
    EXPECT_EQ((a[0] << 8) | a[1], 0x0002);
    EXPECT_EQ(Bytes(a.end() - 4, a.end()), Bytes({192, 0, 2, 77}));
    close(second);
    close(holder);
}

// A client that opens connections in a loop and sends nothing, beside one whose question is still being resolved:
// the silent connections make room for the churn, the answered one outlives them, and the one still owed its
// answer is never closed, however long the churn goes on.
TEST_F(TcpServer, ChurnOfSilentConnectionsNeverEvictsOneOwedAnAnswer)
{
    startWithoutDeadlines();
    const int owed = tcp_connect(port);
    Ckov_uaddr peer;
    Cdns_query query{};
    ASSERT_TRUE(askUnanswered(owed, 0x0301, &peer, &query));
    const int idle = tcp_connect(port);
    ASSERT_TRUE(answered(idle, 0x0302, 2000));
    std::vector<int> silent;
    for (int i = 2; i < DNS_TCP_CONNS; i++) {
        silent.push_back(tcp_connect(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // each seen by a poll before the next comes
    }
    std::vector<int> churn;
    for (int i = 0; i < 3 * DNS_TCP_CONNS; i++) {
        churn.push_back(tcp_connect(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended_within(silent[0], 2000));  // the silent ones went first
    EXPECT_FALSE(ended_within(idle, 100));       // before the one that had asked and been answered
    EXPECT_FALSE(ended_within(owed, 100));
    EXPECT_EQ(server->sendDNSResult(peer, query, "192.0.2.88", 60), 0);
    const Bytes a = read_message(owed, 2000);
    ASSERT_GE(a.size(), 16u);
    EXPECT_EQ((a[0] << 8) | a[1], 0x0301);
    EXPECT_TRUE(answered(idle, 0x0303, 2000));
    for (const auto& fds : {silent, churn}) {
        for (int fd : fds) {
            close(fd);
        }
    }
    close(owed);
    close(idle);
}

// With every other slot owed an answer, a new connection takes the slot of the one owing nothing, and a message
// dropped without an answer (too short to be a query) does not count as owed. Every owed answer still arrives.
TEST_F(TcpServer, OwedSlotsStayWhileOneOwingNothingCanGo)
{
    startWithoutDeadlines();
    const int dropped = tcp_connect(port);
    send_bytes(dropped, {0x00, 0x04, 0x00, 0x00, 0x00, 0x00});
    std::vector<int> owed;
    std::vector<std::pair<Ckov_uaddr, Cdns_query>> questions;
    for (int i = 1; i < DNS_TCP_CONNS; i++) {
        owed.push_back(tcp_connect(port));
        Ckov_uaddr peer;
        Cdns_query query{};
        ASSERT_TRUE(askUnanswered(owed.back(), static_cast<uint16_t>(0x400 + i), &peer, &query)) << i;
        questions.emplace_back(peer, query);
    }
    const int first = tcp_connect(port);
    EXPECT_TRUE(ended_within(dropped, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polled, and silent
    const int second = tcp_connect(port);
    EXPECT_TRUE(ended_within(first, 2000));
    EXPECT_TRUE(answered(second, 0x0500, 2000));
    for (size_t i = 0; i < owed.size(); i++) {
        EXPECT_EQ(server->sendDNSResult(questions[i].first, questions[i].second, "192.0.2.99", 60), 0) << i;
        const Bytes a = read_message(owed[i], 2000);
        ASSERT_GE(a.size(), 12u) << i;
        EXPECT_EQ((a[0] << 8) | a[1], 0x401 + static_cast<int>(i));
        close(owed[i]);
    }
    close(first);
    close(second);
}
