// The loopback UDP DNS server: every answer form read by real clients, drops and errors on the wire, the raw
// sends, sends from another thread, and what it binds.
#include "platform/dns/dns_udp_server.h"

#include "common/dns_test_msg.h"
#include "platform/dns/dns_wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int BIG_RECORDS = 40;  // 666 bytes: over 512, under 1232 and under the 800-byte store

// An answer to "<name> A" with id 0x9999 and count A records 192.0.2.1, 192.0.2.2, ...
Bytes answer_with_records(const char* name, int count)
{
    uint8_t buf[DNS_RAW_SIZE];
    const int n = test_plain_question(0x9999, name, 1, buf, sizeof(buf));
    EXPECT_GT(n, 0);
    Bytes b(buf, buf + n);
    b[2] = 0x81;
    b[3] = 0x80;
    b[7] = static_cast<uint8_t>(count);
    for (int i = 0; i < count; i++) {
        const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, static_cast<uint8_t>(i + 1)};
        b.insert(b.end(), rr, rr + sizeof(rr));
    }
    return b;
}

// Answers by the first label of the name; "queue" queries are left for the test thread to answer.
class Ctest_listener : public Cdns_udp_server
{
public:
    std::atomic<int> queries{0};
    std::mutex mtx;  // guards the queued query and its peer
    std::condition_variable queued;
    bool hasQueued = false;
    Ckov_uaddr queuedPeer;
    Cdns_query queuedQuery{};

protected:
    void recvDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query) override
    {
        queries++;
        std::string first(query.name, std::strcspn(query.name, "."));
        for (char& c : first) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (first == "v4") {
            sendDNSResult(peer, query, "192.0.2.1", 300);
        } else if (first == "v6") {
            sendDNSResult(peer, query, "2001:db8::1", 300);
        } else if (first == "servfail") {
            sendDNSResult(peer, query, "not-an-address", 300);
        } else if (first == "big") {  // from the 800-byte store, as the raw cache gives it
            const Bytes big = answer_with_records("big.test", BIG_RECORDS);
            uint8_t raw[DNS_RAW_SIZE] = {};
            std::memcpy(raw, big.data(), big.size());
            DnsChangeTransID(raw, query.transId);
            sendDNSResult(peer, query, raw, static_cast<int>(big.size()));
        } else if (first == "fwd") {  // as a DoT client hands it over
            const Bytes big = answer_with_records("fwd.test", BIG_RECORDS);
            fowardDNSResult(peer, query, big.data(), static_cast<uint16_t>(big.size()));
        } else if (first == "case") {
            const Bytes one = answer_with_records("case.test", 1);
            fowardDNSResult(peer, query, one.data(), static_cast<uint16_t>(one.size()));
        } else if (first == "queue") {
            std::lock_guard<std::mutex> lock(mtx);
            queuedPeer = peer;
            queuedQuery = query;
            hasQueued = true;
            queued.notify_all();
        }
    }
};

class UdpServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server = new Ctest_listener;
        server->setServerName("dnsUDP");
        server->setBufferPerNode(122880, 122880);
        ASSERT_EQ(server->bindDNSPort(0), 0);
        ASSERT_EQ(server->isWorking(), 1);
        port = server->getBoundPort();
        ASSERT_NE(port, 0);
        ASSERT_EQ(server->start(), 0);
    }
    void TearDown() override
    {
        server->stop();
        server->join();
        delete server;
    }

    // Runs a client and returns its output.
    static std::string run(const std::string& cmd)
    {
        std::string out;
        FILE* p = popen((cmd + " 2>&1").c_str(), "r");
        if (p == nullptr) {
            return out;
        }
        char buf[4096];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, n);
        }
        pclose(p);
        return out;
    }
    static bool have(const char* tool)
    {
        return run(std::string("command -v ") + tool).find(tool) != std::string::npos;
    }

    std::string dig(const std::string& args, const char* at = "127.0.0.1") const
    {
        return run("dig +tries=1 +time=2 -p " + std::to_string(port) + " @" + at + " " + args);
    }

    // A UDP client socket towards the server; the reply to each send is read with a bound of 2 seconds.
    int client(int family = AF_INET) const
    {
        const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        Ckov_uaddr to;
        EXPECT_EQ(to.set(family == AF_INET ? "127.0.0.1" : "::1", port), 0);
        EXPECT_EQ(connect(fd, to.sockAddr(), to.sockLen()), 0);
        return fd;
    }
    // Waits up to 2 seconds for the query the server queued, and takes its peer and record.
    bool takeQueued(Ckov_uaddr* peer, Cdns_query* query)
    {
        std::unique_lock<std::mutex> lock(server->mtx);
        if (!server->queued.wait_for(lock, std::chrono::seconds(2), [&] { return server->hasQueued; })) {
            return false;
        }
        *peer = server->queuedPeer;
        *query = server->queuedQuery;
        server->hasQueued = false;
        return true;
    }
    static Bytes receive(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) {
            return {};
        }
        uint8_t buf[65536];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? Bytes(buf, buf + n) : Bytes();
    }
    static void send_bytes(int fd, const Bytes& b) { ASSERT_EQ(send(fd, b.data(), b.size(), 0), ssize_t(b.size())); }
    static Bytes question(const char* name, uint16_t type, uint16_t id)
    {
        uint8_t buf[600];
        const int n = test_plain_question(id, name, type, buf, sizeof(buf));
        return Bytes(buf, buf + (n > 0 ? n : 0));
    }

    Ctest_listener* server = nullptr;
    uint16_t port = 0;
};

std::string flags_of(const std::string& out)
{
    const size_t at = out.find(";; flags:");
    if (at == std::string::npos) {
        return "";
    }
    return out.substr(at + 9, out.find(';', at + 9) - at - 9);
}

bool has_flag(const std::string& flags, const char* flag)
{
    return (" " + flags + " ").find(std::string(" ") + flag + " ") != std::string::npos;
}

}  // namespace

// Every form of answer the server builds, as a real resolver client reads it.
TEST_F(UdpServer, DigReadsEveryAnswerForm)
{
    if (!have("dig")) {
        GTEST_SKIP() << "dig (dnsutils) is not installed";
    }
    struct Case
    {
        const char* args;
        const char* status;
        const char* flagsOn;   // each of these is set
        const char* flagOff;   // this one is not
        const char* answers;   // the ANSWER count
        const char* contains;  // a line of the output
    };
    const Case cases[] = {
        {"v4.test A", "NOERROR", "qr rd ra", "tc", "ANSWER: 1", "300\tIN\tA\t192.0.2.1"},
        {"V4.Test A", "NOERROR", "qr rd ra", "aa", "ANSWER: 1", "V4.Test.\t\t300\tIN\tA\t192.0.2.1"},
        {"v6.test AAAA", "NOERROR", "qr rd ra", "tc", "ANSWER: 1", "300\tIN\tAAAA\t2001:db8::1"},
        {"+notcp v4.test ANY", "NOERROR", "qr rd ra", "tc", "ANSWER: 1", "IN\tA\t192.0.2.1"},
        {"v4.test AAAA", "NOERROR", "qr rd ra", "tc", "ANSWER: 0", ";v4.test.\t\t\tIN\tAAAA"},  // NODATA
        {"v4.test MX", "NOERROR", "qr rd ra", "tc", "ANSWER: 0", ";v4.test.\t\t\tIN\tMX"},
        {"+norecurse v4.test A", "NOERROR", "qr ra", "rd", "ANSWER: 1", "IN\tA\t192.0.2.1"},
        {"servfail.test A", "SERVFAIL", "qr rd ra", "tc", "ANSWER: 0", ";servfail.test."},
        {"+header-only v4.test A", "FORMERR", "qr rd ra", "tc", "QUERY: 0", "opcode: QUERY"},
        {"+opcode=status v4.test A", "NOTIMP", "qr rd ra", "tc", "ANSWER: 0", "opcode: STATUS"},
        {"-t TXT -c CH version.bind", "REFUSED", "qr rd ra", "tc", "ANSWER: 0", ";version.bind.\t\t\tCH\tTXT"},
        {"+edns=1 +noednsnegotiation v4.test A", "BADVERS", "qr rd ra", "tc", "ANSWER: 0", "EDNS: version: 0"},
        {"+noedns +ignore big.test A", "NOERROR", "qr tc rd ra", "aa", "ANSWER: 0", ";big.test.\t\t\tIN\tA"},
        {"+bufsize=1232 big.test A", "NOERROR", "qr rd ra", "tc", "ANSWER: 40", "IN\tA\t192.0.2.40"},
        {"+noedns +ignore fwd.test A", "NOERROR", "qr tc rd ra", "aa", "ANSWER: 0", ";fwd.test.\t\t\tIN\tA"},
        {"+bufsize=4096 fwd.test A", "NOERROR", "qr rd ra", "tc", "ANSWER: 40", "IN\tA\t192.0.2.17"},
        // The truncated answers send the client to TCP on the same port, where the whole answer comes.
        {"+noedns big.test A", "NOERROR", "qr rd ra", "tc", "ANSWER: 40", "Truncated, retrying in TCP mode"},
        {"+tcp fwd.test A", "NOERROR", "qr rd ra", "tc", "ANSWER: 40", "(TCP)"},
        {"+tcp v6.test AAAA", "NOERROR", "qr rd ra", "tc", "ANSWER: 1", "IN\tAAAA\t2001:db8::1"},
        {"+tcp +opcode=status v4.test A", "NOTIMP", "qr rd ra", "tc", "ANSWER: 0", "(TCP)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string out = dig(c.args);
        SCOPED_TRACE(out);
        EXPECT_NE(out.find(std::string("status: ") + c.status + ","), std::string::npos);
        const std::string flags = flags_of(out);
        for (const char* f : {"qr", "rd", "ra", "tc", "aa"}) {
            if (std::string(" ").append(c.flagsOn).append(" ").find(std::string(" ") + f + " ") != std::string::npos) {
                EXPECT_TRUE(has_flag(flags, f)) << f;
            }
        }
        EXPECT_FALSE(has_flag(flags, c.flagOff)) << c.flagOff;
        EXPECT_NE(out.find(c.answers), std::string::npos);
        EXPECT_NE(out.find(c.contains), std::string::npos);
        EXPECT_EQ(out.find("WARNING"), std::string::npos);
        EXPECT_EQ(out.find("malformed"), std::string::npos);
    }
    EXPECT_EQ(server->queries.load(), 8 + 4 + 4);  // the error cases never reached recvDNSQuery
}

TEST_F(UdpServer, KdigReadsTheAnswersToo)
{
    if (!have("kdig")) {
        GTEST_SKIP() << "kdig (knot-dnsutils) is not installed";
    }
    const std::string base = "kdig +retry=0 +timeout=2 -p " + std::to_string(port) + " @127.0.0.1 ";
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"v4.test A", "status: NOERROR", "IN\tA\t192.0.2.1"},
        {"v6.test AAAA", "status: NOERROR", "IN\tAAAA\t2001:db8::1"},
        {"servfail.test A", "status: SERVFAIL", "ANSWER: 0"},
        {"+noedns +ignore big.test A", "status: NOERROR", "Flags: qr tc rd ra"},
        {"-t TXT -c CH version.bind", "status: REFUSED", "ANSWER: 0"},
        {"+noedns big.test A", "ANSWER: 40", "WARNING: truncated reply"},  // kdig too retries over TCP
        {"+tcp v4.test A", "status: NOERROR", "IN\tA\t192.0.2.1"},
    };
    for (const auto& [args, status, line] : cases) {
        SCOPED_TRACE(args);
        const std::string out = run(base + args);
        SCOPED_TRACE(out);
        EXPECT_NE(out.find(status), std::string::npos);
        EXPECT_NE(out.find(line), std::string::npos);
        if (std::strstr(line, "WARNING") == nullptr) {
            EXPECT_EQ(out.find("WARNING"), std::string::npos);
        }
    }
}

// Datagrams that get no answer really get none: the server works in order, so the first reply that comes back
// must be the one to the first datagram that deserves one.
TEST_F(UdpServer, DropsGetNoAnswerAndFaultsNeverReachTheListener)
{
    const int fd = client();
    send_bytes(fd, {0x0A, 0x0A, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0});  // 11 bytes
    Bytes response = question("v4.test", 1, 0x0B0B);
    response[2] |= 0x80;  // QR: a response must never be answered (no reflection loops)
    send_bytes(fd, response);
    Bytes formerr = question("v4.test", 1, 0x1111);
    formerr.push_back(0xEE);  // trailing garbage
    send_bytes(fd, formerr);
    send_bytes(fd, question("v4.test", 1, 0x2222));

    const Bytes first = receive(fd);
    ASSERT_GE(first.size(), 12u);
    EXPECT_EQ((first[0] << 8) | first[1], 0x1111);
    EXPECT_EQ(first[3] & 0x0F, DNS_RCODE_FORMERR);
    EXPECT_EQ(first[5], 1);  // the readable question is echoed
    const Bytes second = receive(fd);
    ASSERT_GE(second.size(), 12u);
    EXPECT_EQ((second[0] << 8) | second[1], 0x2222);
    EXPECT_EQ(second[3] & 0x0F, DNS_RCODE_NOERROR);
    EXPECT_EQ(server->queries.load(), 1);
    close(fd);
}

// The raw sends fix the id and the question's letter case, and leave every other byte alone.
TEST_F(UdpServer, ForwardedBytesCarryTheClientsIdAndQuestion)
{
    const int fd = client();
    send_bytes(fd, question("CaSe.TeSt", 1, 0x4321));
    const Bytes got = receive(fd);
    const Bytes sent = answer_with_records("case.test", 1);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_EQ((got[0] << 8) | got[1], 0x4321);
    const Bytes q = question("CaSe.TeSt", 1, 0x4321);
    EXPECT_EQ(Bytes(got.begin() + 12, got.begin() + 27), Bytes(q.begin() + 12, q.end()));
    EXPECT_EQ(Bytes(got.begin() + 2, got.begin() + 12), Bytes(sent.begin() + 2, sent.begin() + 12));
    EXPECT_EQ(Bytes(got.begin() + 27, got.end()), Bytes(sent.begin() + 27, sent.end()));
    close(fd);
}

// The sends are made from other threads (the DoT clients, the service task) while the listener receives.
TEST_F(UdpServer, AnswersSentFromAnotherThread)
{
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        const int fd = socket(family, SOCK_DGRAM, 0);
        if (family == AF_INET6) {
            sockaddr_in6 probe{};
            probe.sin6_family = AF_INET6;
            probe.sin6_addr = in6addr_loopback;
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&probe), sizeof(probe)) != 0) {
                if (fd >= 0) {
                    close(fd);
                }
                continue;  // no IPv6 loopback here
            }
        }
        close(fd);
        const int c = client(family);
        send_bytes(c, question("queue.test", 1, 0x7777));
        Ckov_uaddr peer;
        Cdns_query query{};
        ASSERT_TRUE(takeQueued(&peer, &query));
        EXPECT_EQ(peer.family(), family);
        EXPECT_STREQ(peer.getAddrStr(), family == AF_INET ? "127.0.0.1" : "::1");
        EXPECT_NE(peer.getPort(), 0);
        EXPECT_EQ(server->sendDNSResult(peer, query, "192.0.2.55", 60), 0);
        const Bytes got = receive(c);
        ASSERT_GE(got.size(), 12u + 16u);
        EXPECT_EQ((got[0] << 8) | got[1], 0x7777);
        EXPECT_EQ(Bytes(got.end() - 4, got.end()), Bytes({192, 0, 2, 55}));
        close(c);
    }
}

// Held answers: a lone one, a few that the holder sends itself, and more than several batches' worth that pass
// through the sending thread, all arrive after the flush, each whole and exactly once.
TEST_F(UdpServer, HeldAnswersAllArriveWhole)
{
    const int c = client();
    const int big = 1 << 20;  // room for every answer at once
    setsockopt(c, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    send_bytes(c, question("queue.test", 1, 0x1000));
    Ckov_uaddr peer;
    Cdns_query query{};
    ASSERT_TRUE(takeQueued(&peer, &query));
    for (int count : {1, 5, 200}) {
        SCOPED_TRACE(count);
        server->holdAnswers();
        for (int i = 0; i < count; i++) {
            query.transId = static_cast<uint16_t>(i);
            if (i % 3 == 2) {  // raw sends are held too
                const Bytes one = answer_with_records("queue.test", 1);
                ASSERT_EQ(server->fowardDNSResult(peer, query, one.data(), static_cast<uint16_t>(one.size())), 0);
            } else {
                ASSERT_EQ(server->sendDNSResult(peer, query, "192.0.2.9", 60), 0);
            }
        }
        server->flushAnswers();
        std::vector<int> seen(static_cast<size_t>(count), 0);
        for (int i = 0; i < count; i++) {
            const Bytes got = receive(c);
            ASSERT_GE(got.size(), 12u + 16u) << "answer " << i << " of " << count;
            const int id = (got[0] << 8) | got[1];
            ASSERT_LT(id, count);
            seen[static_cast<size_t>(id)]++;
            EXPECT_EQ(Bytes(got.end() - 4, got.end()), (id % 3 == 2 ? Bytes({192, 0, 2, 1}) : Bytes({192, 0, 2, 9})));
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), count);
    }
    close(c);
}

// TCP: pipelined queries in one write, a query split over several writes, answers from another thread on the
// right connection, and a length over the bound closes the connection.
TEST_F(UdpServer, TcpCarriesPipelinedSplitAndQueuedQueries)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in4), sizeof(in4)), 0);
    auto framed = [](const Bytes& m) {
        Bytes f = {static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
        f.insert(f.end(), m.begin(), m.end());
        return f;
    };
    auto read_message = [fd]() {
        Bytes out;
        size_t want = 2;
        bool gotLength = false;
        while (out.size() < want) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1) {
                return Bytes();
            }
            uint8_t buf[4096];
            const ssize_t n = recv(fd, buf, std::min(sizeof(buf), want - out.size()), 0);
            if (n <= 0) {
                return Bytes();
            }
            out.insert(out.end(), buf, buf + n);
            if (!gotLength && out.size() == 2) {
                want = 2 + ((out[0] << 8) | out[1]);
                gotLength = true;
                out.clear();
                want -= 2;
            }
        }
        return out;
    };
    Bytes two = framed(question("v4.test", 1, 0x0101));
    const Bytes second = framed(question("big.test", 1, 0x0202));
    two.insert(two.end(), second.begin(), second.end());
    send_bytes(fd, two);
    const Bytes a1 = read_message();
    ASSERT_GE(a1.size(), 12u);
    EXPECT_EQ((a1[0] << 8) | a1[1], 0x0101);
    const Bytes a2 = read_message();
    ASSERT_EQ(a2.size(), answer_with_records("big.test", BIG_RECORDS).size());  // whole, never cut on TCP
    EXPECT_EQ((a2[0] << 8) | a2[1], 0x0202);
    EXPECT_EQ(a2[2] & 0x02, 0);

    const Bytes split = framed(question("queue.test", 1, 0x0303));
    for (uint8_t byte : split) {
        send_bytes(fd, {byte});
    }
    Ckov_uaddr peer;
    Cdns_query query{};
    ASSERT_TRUE(takeQueued(&peer, &query));
    EXPECT_EQ(query.overTcp, 1);
    EXPECT_EQ(server->sendDNSResult(peer, query, "192.0.2.77", 60), 0);
    const Bytes a3 = read_message();
    ASSERT_GE(a3.size(), 16u);
    EXPECT_EQ((a3[0] << 8) | a3[1], 0x0303);
    EXPECT_EQ(Bytes(a3.end() - 4, a3.end()), Bytes({192, 0, 2, 77}));

    send_bytes(fd, {0xFF, 0xFF, 0x00});  // a 65535-byte query: the connection is closed
    uint8_t b = 0;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_LE(recv(fd, &b, 1, 0), 0);
    close(fd);
    EXPECT_EQ(server->sendDNSResult(peer, query, "192.0.2.77", 60), 1);  // that connection is gone
}

TEST_F(UdpServer, SendsRefuseUnusableInput)
{
    Cdns_query query{};
    ASSERT_EQ(DnsParseQuery(question("a.test", 1, 1).data(), 24, &query), DNS_PARSE_OK);
    Ckov_uaddr peer;
    uint8_t raw[DNS_RAW_SIZE] = {};
    EXPECT_EQ(server->sendDNSResult(peer, query, "192.0.2.1", 60), 1);  // no address
    ASSERT_EQ(peer.set("127.0.0.1", 9), 0);
    EXPECT_EQ(server->sendDNSResult(peer, query, raw, DNS_RAW_SIZE + 1), 4);  // past the stored buffer
    EXPECT_EQ(server->sendDNSResult(peer, query, raw, 11), 4);
    EXPECT_EQ(server->fowardDNSResult(peer, query, nullptr, 100), 4);
    peer.set("127.0.0.1", 0);
    EXPECT_EQ(server->sendDNSResult(peer, query, "192.0.2.1", 60), 1);  // no port
    EXPECT_EQ(peer.set("not an ip", 53), 1);
    EXPECT_STREQ(peer.getAddrStr(), "");
}

// Only the loopback addresses are bound, never the wildcard (UDP and TCP), and a taken port is reported.
TEST_F(UdpServer, BindsLoopbackOnly)
{
    EXPECT_NE(server->bindDNSPort(0), 0);  // already bound
    Ctest_listener other;
    EXPECT_NE(other.bindDNSPort(port), 0);  // the port is taken
    EXPECT_EQ(other.isWorking(), 0);

    char hexPort[8];
    std::snprintf(hexPort, sizeof(hexPort), ":%04X", port);
    int found = 0;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6", "/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot;
            std::string local;
            fields >> slot >> local;
            if (local.size() > 5 && local.compare(local.size() - 5, 5, hexPort) == 0) {
                SCOPED_TRACE(line);
                const std::string ip = local.substr(0, local.size() - 5);
                EXPECT_TRUE(ip == "0100007F" || ip == "00000000000000000000000001000000");
                found++;
            }
        }
    }
    EXPECT_GE(found, 2);  // UDP and the TCP listener on 127.0.0.1 at least
}

TEST(UdpServerUnbound, RunReturnsWithoutSockets)
{
    Ctest_listener server;
    EXPECT_EQ(server.isWorking(), 0);
    ASSERT_EQ(server.start(), 0);
    EXPECT_EQ(server.join(), 0);
}
