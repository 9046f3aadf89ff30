// A scriptable plain DNS server for the tests.
#include "dns_plain_test_server.h"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// High byte first, as DNS sends its numbers; bits of x above the low 16 are cut off.
void put16(std::vector<uint8_t>& v, unsigned x)
{
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

// The caller must have checked that both bytes exist.
unsigned get16(const uint8_t* p)
{
    return static_cast<unsigned>(p[0] << 8 | p[1]);
}

// Writes name as labels, each behind its length byte, closed by a zero byte: "a.bc" becomes 1 'a'
// 2 'b' 'c' 0. An empty name gives just the zero.
void putName(std::vector<uint8_t>& v, const std::string& name)
{
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        v.push_back(static_cast<uint8_t>(dot - start));
        v.insert(v.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    v.push_back(0);
}

// One answer to (id, name, type): TC with no records, or one A record when the type is A.
std::vector<uint8_t> makeAnswer(uint16_t id, const std::string& name, uint16_t type, const std::string& addr, bool tc)
{
    std::vector<uint8_t> v;
    in_addr a{};
    // An addr that is not a dotted IPv4 address gives an answer without records, not an error.
    const bool withA = !tc && type == 1 && inet_pton(AF_INET, addr.c_str(), &a) == 1;
    put16(v, id);
    put16(v, 0x8180 | (tc ? 0x0200 : 0));  // QR RD RA
    put16(v, 1);
    put16(v, withA ? 1 : 0);
    put16(v, 0);
    put16(v, 0);
    putName(v, name);
    put16(v, type);
    put16(v, 1);
    if (withA) {
        // The two top bits mark a pointer, the rest is the offset: 12, the size of the header that
        // the question's name follows.
        put16(v, 0xC00C);  // the question's name
        put16(v, 1);
        put16(v, 1);
        put16(v, 0);
        put16(v, 300);
        put16(v, 4);
        // inet_pton left the address in network order, so its bytes are copied as they lie.
        const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
        v.insert(v.end(), b, b + 4);
    }
    return v;
}

}  // namespace

Cdns_plain_test_server::Cdns_plain_test_server(const char* address, uint16_t port) : m_address(address), m_port(port) {}

// The order matters: the eventfd write wakes the poll in loop, the join waits until the thread has
// left, and only then are the sockets it was using closed. Without the write the join would not
// return, since a poll timeout just starts another round.
Cdns_plain_test_server::~Cdns_plain_test_server()
{
    if (m_stopFd >= 0) {
        uint64_t one = 1;
        (void)!write(m_stopFd, &one, sizeof one);
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    for (int fd : {m_udp, m_forger, m_listen, m_stopFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// 0 when the server thread runs, 2 on failure; sockets open at that point are left to the
// destructor. Call it once: assigning a new thread over a running one ends the program.
int Cdns_plain_test_server::start()
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_port);
    if (inet_pton(AF_INET, m_address.c_str(), &sa.sin_addr) != 1) {
        return 2;
    }
    // UDP and TCP on one port: with any free port asked for, the UDP port found may be held for TCP by another
    // program on the machine, so a few ports are tried before giving up.
    const uint16_t asked = m_port;
    for (int attempt = 0; attempt < 20; ++attempt) {
        // getsockname has overwritten sa with the port found last time, so the port asked for is
        // put back; 0 lets the system choose afresh.
        sa.sin_port = htons(asked);
        m_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t len = sizeof sa;
        if (m_udp < 0 || bind(m_udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            getsockname(m_udp, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            return 2;
        }
        m_port = ntohs(sa.sin_port);
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (m_listen >= 0 && bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            listen(m_listen, 16) == 0) {
            break;
        }
        // The two sockets are of use only as a pair, so the UDP one goes too. The -1 values keep
        // the destructor from closing the numbers a second time.
        close(m_listen);
        close(m_udp);
        m_listen = -1;
        m_udp = -1;
        if (asked != 0) {
            return 2;  // the port the test named is taken
        }
    }
    if (m_listen < 0) {
        return 2;
    }
    // Same address but a port of its own, so an answer sent from here differs from a real one in
    // its source port.
    sockaddr_in other = sa;
    other.sin_port = 0;
    m_forger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_forger < 0 || bind(m_forger, reinterpret_cast<sockaddr*>(&other), sizeof other) != 0) {
        return 2;
    }
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    if (m_stopFd < 0) {
        return 2;
    }
    // Started last: the thread reads the descriptors without a lock, so they must be set before it
    // runs.
    m_thread = std::thread([this] { loop(); });
    return 0;
}

// May be called while the server runs. The name must be in lower case without a final dot, the
// form record looks up. Questions already counted for the name stay counted, so a drop-first rule
// set after a UDP question drops nothing.
void Cdns_plain_test_server::setRule(const std::string& name, const Cplain_test_rule& rule)
{
    std::lock_guard<std::mutex> lock(m_mtx);  // guards m_rules
    m_rules[name] = rule;
}

// A copy, in order of arrival; questions that got no answer are in it too.
std::vector<Cplain_test_question> Cdns_plain_test_server::questions() const
{
    std::lock_guard<std::mutex> lock(m_mtx);  // guards m_all
    return m_all;
}

int Cdns_plain_test_server::questionsUnder(const std::string& domain) const
{
    std::lock_guard<std::mutex> lock(m_mtx);  // guards m_all
    int n = 0;
    for (const Cplain_test_question& q : m_all) {
        // The match must start at a label: for "b.c", "a.b.c" counts since a dot stands at index 5
        // - 3 - 1 = 1, while "ab.c" has 'a' at index 0 and does not.
        const bool under =
            q.name == domain || (q.name.size() > domain.size() &&
                                 q.name.compare(q.name.size() - domain.size(), domain.size(), domain) == 0 &&
                                 q.name[q.name.size() - domain.size() - 1] == '.');
        n += under ? 1 : 0;
    }
    return n;
}

// Parses and records one question; false for a message that is not one.
bool Cdns_plain_test_server::record(const uint8_t* msg, int len, uint16_t srcPort, bool overTcp, std::string* name,
                                    Cplain_test_rule* rule, bool* first)
{
    if (len < 12 || get16(msg + 4) != 1) {
        return false;
    }
    Cplain_test_question q;
    q.id = static_cast<uint16_t>(get16(msg));
    q.srcPort = srcPort;
    q.overTcp = overTcp;
    int pos = 12;
    while (pos < len && msg[pos] != 0) {
        const int l = msg[pos];
        // A length above 63 is no plain label, which also refuses compression pointers; the second
        // test keeps the label inside the message.
        if (l > 63 || pos + 1 + l > len) {
            return false;
        }
        if (!q.name.empty()) {
            q.name.push_back('.');
        }
        for (int i = 0; i < l; ++i) {
            // Lower case makes rules and counts work however the client mixes the letters.
            q.name.push_back(static_cast<char>(std::tolower(msg[pos + 1 + i])));
        }
        pos += 1 + l;
    }
    // Five bytes must be left: the closing zero, the type and the class. This also catches a name
    // that ran to the end without its zero.
    if (pos + 5 > len) {
        return false;
    }
    q.type = static_cast<uint16_t>(get16(msg + pos + 1));
    pos += 5;
    // An OPT record has the root name and type 41. Its fixed part takes 11 bytes, the last two, at
    // offset 9, being the length of its data.
    if (get16(msg + 10) > 0 && pos + 11 <= len && msg[pos] == 0 && get16(msg + pos + 1) == 41) {
        q.hasOpt = true;
        q.padded = get16(msg + pos + 9) > 0;
    }
    std::lock_guard<std::mutex> lock(m_mtx);  // guards m_rules, m_seen and m_all
    m_all.push_back(q);
    // The rule is copied out, so the answer is built and sent without the lock. A name without a
    // rule gets a default one, and TCP questions neither count as first nor use up the first.
    auto it = m_rules.find(q.name);
    *rule = it != m_rules.end() ? it->second : Cplain_test_rule{};
    *first = !overTcp && m_seen[q.name]++ == 0;
    *name = q.name;
    return true;
}

void Cdns_plain_test_server::answerUdp(const uint8_t* msg, int len, const void* from, unsigned fromLen)
{
    const auto* peer = static_cast<const sockaddr*>(from);
    const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(from)->sin_port);
    std::string name;
    Cplain_test_rule rule;
    bool first = false;
    if (!record(msg, len, port, false, &name, &rule, &first)) {
        return;
    }
    const auto id = static_cast<uint16_t>(get16(msg));
    // A name of one or more labels takes two bytes more on the wire than as text: "a.bc" has 4
    // characters and 6 bytes, so its type is at 12 + 6 = 18. record has checked that these bytes
    // exist.
    const auto type = static_cast<uint16_t>(get16(msg + 12 + name.size() + 2));
    auto sendTo = [&](int fd, const std::vector<uint8_t>& v) { sendto(fd, v.data(), v.size(), 0, peer, fromLen); };
    // The forging kinds break out of the switch, so the true answer follows the forged one and a
    // client that skips the forgery still gets its result.
    switch (rule.kind) {
    case PLAIN_ANS_SILENCE:
        return;
    case PLAIN_ANS_DROP_FIRST:
        if (first) {
            return;
        }
        break;
    case PLAIN_ANS_WRONG_ID:
        sendTo(m_udp, makeAnswer(static_cast<uint16_t>(id + 1), name, type, kForgedAddr, false));
        break;
    case PLAIN_ANS_WRONG_QUESTION:
        sendTo(m_udp, makeAnswer(id, "x" + name, type, kForgedAddr, false));
        break;
    case PLAIN_ANS_OTHER_PORT:
        sendTo(m_forger, makeAnswer(id, name, type, kForgedAddr, false));
        break;
    case PLAIN_ANS_TRUNCATE:
        // No full answer follows; the client has to ask again over TCP to get the record.
        sendTo(m_udp, makeAnswer(id, name, type, rule.addr, true));
        return;
    case PLAIN_ANS_ANSWER:
        break;
    }
    sendTo(m_udp, makeAnswer(id, name, type, rule.addr, false));
}

// Returns the answer behind its two-byte length, or nothing for silence or a message that is no
// question. The other kinds all get the true answer here.
std::vector<uint8_t> Cdns_plain_test_server::answerTcp(const uint8_t* msg, int len)
{
    std::string name;
    Cplain_test_rule rule;
    bool first = false;
    if (!record(msg, len, 0, true, &name, &rule, &first) || rule.kind == PLAIN_ANS_SILENCE) {
        return {};
    }
    const auto type = static_cast<uint16_t>(get16(msg + 12 + name.size() + 2));
    std::vector<uint8_t> a = makeAnswer(static_cast<uint16_t>(get16(msg)), name, type, rule.addr, false);
    std::vector<uint8_t> framed;
    put16(framed, static_cast<unsigned>(a.size()));
    framed.insert(framed.end(), a.begin(), a.end());
    return framed;
}

void Cdns_plain_test_server::loop()
{
    struct Cstream
    {
        int fd;
        std::vector<uint8_t> in;
    };
    std::vector<Cstream> streams;
    for (;;) {
        // Streams start at index 3, so p[i] belongs to streams[i - 3]. To keep that true within a
        // round, a new connection is added at the end and a closed one is only marked with -1,
        // then erased after the scan.
        std::vector<pollfd> p = {{m_stopFd, POLLIN, 0}, {m_udp, POLLIN, 0}, {m_listen, POLLIN, 0}};
        for (const Cstream& s : streams) {
            p.push_back({s.fd, POLLIN, 0});
        }
        if (poll(p.data(), p.size(), 1000) < 0) {
            continue;
        }
        if (p[0].revents != 0) {
            break;
        }
        if (p[1].revents != 0) {
            uint8_t buf[4096];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(m_udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n > 0) {
                answerUdp(buf, static_cast<int>(n), &from, fromLen);
            }
        }
        if (p[2].revents != 0) {
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                streams.push_back({fd, {}});
            }
        }
        for (size_t i = 3; i < p.size(); ++i) {
            if (p[i].revents == 0) {
                continue;
            }
            Cstream& s = streams[i - 3];
            uint8_t buf[4096];
            ssize_t n = recv(s.fd, buf, sizeof buf, 0);
            if (n <= 0) {
                close(s.fd);
                s.fd = -1;
                continue;
            }
            s.in.insert(s.in.end(), buf, buf + n);
            // TCP may deliver part of a message or several at once. With a length of 29, nothing
            // is answered until 31 bytes are in; what follows them stays for the next pass.
            while (s.in.size() >= 2 && s.in.size() >= 2 + get16(s.in.data())) {
                const int flen = static_cast<int>(get16(s.in.data()));
                std::vector<uint8_t> out = answerTcp(s.in.data() + 2, flen);
                s.in.erase(s.in.begin(), s.in.begin() + 2 + flen);
                if (!out.empty()) {
                    (void)!send(s.fd, out.data(), out.size(), MSG_NOSIGNAL);
                }
            }
        }
        for (size_t i = 0; i < streams.size();) {
            if (streams[i].fd < 0) {
                streams.erase(streams.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    for (const Cstream& s : streams) {
        close(s.fd);
    }
}
