// The real service in a private network namespace: started with startDNSApp on port 53, forwarding to a test
// DoT server on 127.0.0.1:853, queried with dig and a UDP client of our own. One service per process, so the
// cases share it and run in this file's order; the last ones move the test clock far ahead.
#include "log/log.h"
#include "service/main.h"
#include "service/vesk_app.h"
#include "service/vesk_task.h"
#include "service/vesk_tls_pool.h"
#include "service/vesk_udp_server.h"

#include "common/dns_test_msg.h"
#include "common/dot_test_server.h"
#include "common/netns.h"
#include "db/db.h"
#include "db/db_dot.h"
#include "db/db_dot_forward.h"
#include "db/db_dot_result.h"
#include "db/db_host.h"
#include "netns_svc_util.h"
#include "platform/dns/dns_tcp_server.h"
#include "svc_test_util.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

namespace {

std::string home;
std::unique_ptr<Cdot_test_server> dot;

// Replaces the DoT server on 127.0.0.1:853 by one with this certificate. true when it runs.
bool runDot(Edot_test_cert cert)
{
    dot.reset();
    Cdot_test_server::Options opts;
    opts.port = 853;
    opts.cert = cert;
    dot.reset(new Cdot_test_server(opts));
    return dot->start() == 0;
}

class ServiceEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!test_in_private_netns()) {
            return;
        }
        home = test_make_home();
        KovTestClockEnable(true);
        Cdot_test_server::caFile();  // sets SSL_CERT_FILE before any DoT client reads it
        ASSERT_TRUE(runDot(DOT_CERT_GOOD));
        init_db();
        for (const char* addr : {"1.1.1.1", "223.5.5.5", "223.6.6.6"}) {
            db_dot_del(addr);  // the first-start servers
        }
        ASSERT_EQ(db_dot_set("127.0.0.1", "test DoT"), 0);
        startDNSApp();
        ASSERT_NE(veskApp, nullptr);
        ASSERT_TRUE(veskApp->waitAfterRun(10000));
        startDNSApp();  // a second call starts nothing
    }
};
[[maybe_unused]] const auto* env = ::testing::AddGlobalTestEnvironment(new ServiceEnv);

class Service : public ::testing::Test
{
protected:
    // A failure makes the only server back off, and questions then fail at once until a probe is answered: each
    // case starts with none backing off (the next questions see the reset: it is taken before them).
    void SetUp() override { Cdns_tls_client::networkChanged(); }

    // Asks over UDP and reads the answer (3 s at most).
    Csvc_answer ask(uint16_t id, const char* name, uint16_t type, std::vector<uint8_t>* bytes = nullptr)
    {
        EXPECT_TRUE(client.ask(53, id, name, type));
        std::vector<uint8_t> got = client.receive(3000);
        if (bytes != nullptr) {
            *bytes = got;
        }
        return svc_read_answer(got, id, name, type);
    }
    // The day's log file once the lines queued so far are in it (the daemon gathers lines before it writes).
    std::string log()
    {
        logWaitWritten(5000);
        return test_read_file(svc_log_path(home));
    }
    // The rcode of the answer to (id, name, type) that comes within ms; -1 when none did.
    int rcodeOf(uint16_t id, const char* name, uint16_t type, int ms = 3000)
    {
        Csvc_answer a = svc_read_answer(client.receive(ms), id, name, type);
        return a.ok ? a.rcode : -1;
    }
    static std::string hex(const std::vector<uint8_t>& bytes)
    {
        std::string out;
        for (uint8_t b : bytes) {
            out += hex4(b).substr(2) + " ";
        }
        return out;
    }
    static std::string hex4(uint16_t id)
    {
        char b[8];
        std::snprintf(b, sizeof(b), "%04x", id);
        return b;
    }

    Csvc_udp_client client;
};

TEST_F(Service, StartUpLinesInOrder)
{
    BRELLUM_REQUIRE_NETNS();
    ASSERT_TRUE(svc_wait_log(home, "All data are stored in"));
    std::string text = log();
    size_t running = text.find(" | Local DNS server is running at port 53.\r\n");
    size_t stored = text.find(" | All data are stored in '" + home + "/.brellum/'.\r\n");
    ASSERT_NE(running, std::string::npos) << text;
    ASSERT_NE(stored, std::string::npos) << text;
    EXPECT_LT(running, stored);
    EXPECT_EQ(text.find("Fail to bind local port"), std::string::npos);
}

TEST_F(Service, QueryArrivalLineWithCrLf)
{
    BRELLUM_REQUIRE_NETNS();
    ASSERT_TRUE(client.ask(53, 0xa11e, "Arrival.Test", 1));
    const std::string line = "[a11e] '127.0.0.1' query domain 'Arrival.Test'\r\n";
    ASSERT_TRUE(svc_wait_log(home, line)) << log();
    EXPECT_TRUE(svc_read_answer(client.receive(3000), 0xa11e, "Arrival.Test", 1).ok);
    // Every line of the file ends with CR LF.
    std::string text = log();
    for (size_t pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', pos + 1)) {
        ASSERT_GT(pos, 0u);
        EXPECT_EQ(text[pos - 1], '\r');
    }
}

// The root is a name like any other: "." in the log, asked upstream once, then answered from the raw cache.
TEST_F(Service, RootNameAnsweredUpstreamThenFromTheCache)
{
    BRELLUM_REQUIRE_NETNS();
    const int before = dot->questionsFor("");
    const std::pair<uint16_t, uint16_t> types[] = {{2, 0x3001}, {6, 0x4001}};  // NS, SOA, with the first id
    for (const auto& [type, first] : types) {
        SCOPED_TRACE(type);
        const uint16_t second = static_cast<uint16_t>(first + 1);
        std::vector<uint8_t> bytes;
        Csvc_answer a = ask(first, ".", type, &bytes);
        ASSERT_TRUE(a.ok) << hex(bytes) << "\n" << log();
        EXPECT_EQ(a.rcode, 0);
        ASSERT_TRUE(svc_wait_log(home, "[" + hex4(first) + "] '127.0.0.1' query domain '.'\r\n"));
        a = ask(second, ".", type);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.id, second);
        EXPECT_TRUE(svc_wait_log(home, "[" + hex4(second) + "] forward cached result."));
    }
    EXPECT_EQ(dot->questionsFor("") - before, 2);  // one question upstream for each type
    EXPECT_EQ(log().find("query domain ''"), std::string::npos);
}

// A 62-byte UTF-8 label is a legal name whose escaped text (\DDD per byte) overflows the name field: it is refused,
// and the log says why.
TEST_F(Service, NameTooLongAsTextIsRefusedWithItsReason)
{
    BRELLUM_REQUIRE_NETNS();
    std::string name;
    for (int i = 0; i < 31; i++) {
        name += "\\195\\169";  // two bytes of UTF-8 each
    }
    name += ".example";
    const Csvc_answer a = ask(0xb00b, name.c_str(), 1);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.rcode, DNS_RCODE_REFUSED);
    EXPECT_TRUE(svc_wait_log(home, "[b00b] '127.0.0.1' query refused: the name is longer than 255 characters as "
                                   "text.\r\n"))
        << log();
}

TEST_F(Service, LocalHostsWithTtl300RotationAndSuffix)
{
    BRELLUM_REQUIRE_NETNS();
    ASSERT_EQ(db_host_set("home.lan", "192.168.1.10", ""), 0);
    ASSERT_EQ(db_host_set("nas.home.lan", "192.168.1.20", ""), 0);
    ASSERT_EQ(db_host_set("nas.home.lan", "192.168.1.21", ""), 0);
    ASSERT_EQ(db_host_set("v6.home.lan", "fd00::5", ""), 0);
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        std::vector<Csvc_dig_rr> rr = svc_dig("NAS.home.lan", "A");
        ASSERT_EQ(rr.size(), 1u);
        EXPECT_EQ(rr[0].ttl, 300u);
        EXPECT_EQ(rr[0].type, "A");
        seen.insert(rr[0].data);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"192.168.1.20", "192.168.1.21"}));
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"printer.home.lan", "A", "192.168.1.10"},  // the longest suffix that is an entry
        {"myhome.lan", "A", "192.168.1.10"},        // a character suffix
        {"v6.home.lan", "AAAA", "fd00::5"},
    };
    for (const auto& [name, type, addr] : cases) {
        SCOPED_TRACE(name);
        std::vector<Csvc_dig_rr> rr = svc_dig(name, type);
        ASSERT_EQ(rr.size(), 1u);
        EXPECT_EQ(rr[0].data, addr);
        EXPECT_EQ(rr[0].ttl, 300u);
    }
    EXPECT_TRUE(svc_wait_log(home, "local host: '192.168.1.10'"));
    EXPECT_EQ(dot->questionsFor("printer.home.lan"), 0);
}

// Whatever the upstream would say, localhost is loopback and a name below invalid does not exist, and neither
// question goes upstream.
TEST_F(Service, SpecialNamesNeverGoUpstream)
{
    BRELLUM_REQUIRE_NETNS();
    Cdot_test_rule elsewhere;
    elsewhere.addrs = {"192.0.2.90"};
    for (const char* name : {"localhost", "app.localhost", "foo.invalid", "brellum-check.invalid"}) {
        dot->setRule(name, elsewhere);
    }
    const std::tuple<const char*, const char*, const char*> loopback[] = {
        {"localhost", "A", "127.0.0.1"},
        {"localhost", "AAAA", "::1"},
        {"app.localhost", "A", "127.0.0.1"},
    };
    for (const auto& [name, type, addr] : loopback) {
        SCOPED_TRACE(std::string(name) + " " + type);
        std::vector<Csvc_dig_rr> rr = svc_dig(name, type);
        ASSERT_EQ(rr.size(), 1u);
        EXPECT_EQ(rr[0].data, addr);
    }
    uint16_t id = 0x6100;
    for (const char* name : {"brellum-check.invalid", "0123456789abcdef.brellum-check.invalid", "foo.invalid"}) {
        SCOPED_TRACE(name);
        const Csvc_answer a = ask(++id, name, 1);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.rcode, DNS_RCODE_NXDOMAIN);
    }
    EXPECT_TRUE(svc_wait_log(home, "[" + hex4(id) + "] special name: NXDOMAIN"));
    for (const char* name : {"localhost", "app.localhost", "foo.invalid", "brellum-check.invalid"}) {
        EXPECT_EQ(dot->questionsFor(name), 0) << name;
    }
}

TEST_F(Service, DualStackNameAnswersEachFamilyEveryTime)
{
    BRELLUM_REQUIRE_NETNS();
    ASSERT_EQ(db_host_set("dual.home.lan", "192.168.1.70", ""), 0);
    ASSERT_EQ(db_host_set("dual.home.lan", "fd00::70", ""), 0);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        std::vector<Csvc_dig_rr> a = svc_dig("dual.home.lan", "A");
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].data, "192.168.1.70");
        std::vector<Csvc_dig_rr> aaaa = svc_dig("dual.home.lan", "AAAA");
        ASSERT_EQ(aaaa.size(), 1u);
        EXPECT_EQ(aaaa[0].data, "fd00::70");
    }
    // glibc asks A and AAAA at once; both must come back with an address. Its resolver is pointed at us in a
    // mount namespace of its own, so the machine's resolv.conf is never touched.
    const std::string conf = home + "/resolv.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("nameserver 127.0.0.1\noptions timeout:2 attempts:1\n", f);
    std::fclose(f);
    const std::string cmd =
        "unshare -m sh -c 'mount --bind " + conf + " /etc/resolv.conf && getent ahosts dual.home.lan' 2>&1";
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[512];
        while (std::fgets(line, sizeof(line), p) != nullptr) {
            out += line;
        }
        EXPECT_EQ(pclose(p), 0) << out;
        EXPECT_NE(out.find("192.168.1.70"), std::string::npos) << out;
        EXPECT_NE(out.find("fd00::70"), std::string::npos) << out;
    }
    // An entry with no address of the family asked answers with none, and the log says so.
    ASSERT_EQ(db_host_set("v4only.home.lan", "192.168.1.71", ""), 0);
    EXPECT_TRUE(svc_dig("v4only.home.lan", "AAAA").empty());
    EXPECT_TRUE(svc_wait_log(home, "local host: no address of the type asked"));
    EXPECT_NE(log().find("local host: 'fd00::70'\r\n"), std::string::npos);
}

TEST_F(Service, DotAnswerThenParsedCacheWithTheStoredTtl)
{
    BRELLUM_REQUIRE_NETNS();
    Cdot_test_rule rule;
    rule.addrs = {"192.0.2.77"};
    rule.ttl = 200;
    dot->setRule("fresh.test", rule);
    std::vector<Csvc_dig_rr> rr = svc_dig("fresh.test", "A");
    ASSERT_EQ(rr.size(), 1u);
    EXPECT_EQ(rr[0].data, "192.0.2.77");
    EXPECT_EQ(rr[0].ttl, 300u);
    EXPECT_TRUE(svc_wait_log(home, "DoT result: '192.0.2.77'"));
    KovTestClockAdvanceMs(30000);  // the stored TTL, not the time left
    Csvc_answer a = ask(0xcace, "fresh.test", 1);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.addr, "192.0.2.77");
    EXPECT_EQ(a.ttl, 300u);
    EXPECT_TRUE(svc_wait_log(home, "[cace] cached result: '192.0.2.77'"));
    EXPECT_EQ(dot->questionsFor("fresh.test"), 1);
    // What went upstream: RD, one question, the asked type, and an OPT with padding but neither DO nor CD, as
    // the client set neither.
    Cdot_test_question q = dot->lastQuestion();
    EXPECT_TRUE(q.rd);
    EXPECT_EQ(q.qdcount, 1);
    EXPECT_EQ(q.arcount, 1);
    EXPECT_EQ(q.length % DNS_PAD_BLOCK, 0);
    EXPECT_GE(q.padding, 0);
    EXPECT_FALSE(q.dnssecOk);
    EXPECT_FALSE(q.cd);
}

TEST_F(Service, TtlTableAndNonZeroRcodeGoesRaw)
{
    BRELLUM_REQUIRE_NETNS();
    const std::tuple<const char*, uint32_t, uint32_t> cases[] = {
        {"ttl0.test", 0, 60},      {"ttl60.test", 60, 60},     {"ttl61.test", 61, 300},
        {"ttl300.test", 300, 300}, {"ttl301.test", 301, 3600}, {"ttlday.test", 86400, 3600},
    };
    uint16_t id = 0x3000;
    for (const auto& [name, upstream, chosen] : cases) {
        SCOPED_TRACE(name);
        Cdot_test_rule rule;
        rule.addrs = {"192.0.2.30"};
        rule.ttl = upstream;
        dot->setRule(name, rule);
        Csvc_answer a = ask(++id, name, 1);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.ttl, chosen);
        char addr[DNS_ADDR_SIZE] = {};
        int ttl = 0;
        ASSERT_EQ(cache_dot_result_get(name, 1, addr, &ttl), 0);
        EXPECT_EQ(ttl, static_cast<int>(chosen));
        a = ask(++id, name, 1);  // from the parsed cache with the same TTL
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.ttl, chosen);
        EXPECT_EQ(dot->questionsFor(name), 1);
    }
    // NXDOMAIN and SERVFAIL have no address: forwarded raw with their rcode, then answered from the raw cache.
    for (int rcode : {3, 2}) {
        SCOPED_TRACE(rcode);
        std::string name = "rcode" + std::to_string(rcode) + ".test";
        Cdot_test_rule rule;
        rule.rcode = rcode;
        dot->setRule(name, rule);
        Csvc_answer a = ask(++id, name.c_str(), 1);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.rcode, rcode);
        EXPECT_TRUE(svc_wait_log(home, "[" + hex4(id) + "] forward DNS result."));
        a = ask(++id, name.c_str(), 1);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.rcode, rcode);
        EXPECT_TRUE(svc_wait_log(home, "[" + hex4(id) + "] forward cached result."));
        char addr[DNS_ADDR_SIZE] = {};
        int ttl = 0;
        EXPECT_EQ(cache_dot_result_get(name.c_str(), 1, addr, &ttl), 8);
        EXPECT_EQ(dot->questionsFor(name), 1);
    }
}

TEST_F(Service, MultiAddressAndCnameAnswersWholeThenFromTheRawCache)
{
    BRELLUM_REQUIRE_NETNS();
    Cdot_test_rule multi;
    multi.addrs = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
    dot->setRule("multi.test", multi);
    Cdot_test_rule cname;
    cname.cnames = {"edge.cdn.test"};
    cname.addrs = {"192.0.2.9"};
    dot->setRule("www.cname.test", cname);
    const std::tuple<const char*, uint16_t, int> cases[] = {
        {"multi.test", 1, 3},
        {"www.cname.test", 1, 2},
    };
    for (const auto& [name, type, records] : cases) {
        SCOPED_TRACE(name);
        std::vector<Csvc_dig_rr> rr = svc_dig(name, "A");
        ASSERT_EQ(rr.size(), static_cast<size_t>(records));
        std::vector<uint8_t> first;
        std::vector<uint8_t> second;
        Csvc_answer a = ask(0x5101, name, type, &first);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.ancount, records);
        a = ask(0x5202, name, type, &second);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.id, 0x5202);
        ASSERT_EQ(first.size(), second.size());
        EXPECT_TRUE(std::equal(first.begin() + 2, first.end(), second.begin() + 2));
        EXPECT_EQ(dot->questionsFor(name), 1);
    }
    EXPECT_TRUE(svc_wait_log(home, "[5202] forward cached result."));
}

TEST_F(Service, PendingDuplicateWaitsForTheFirstAnswerAndTwoTypesAreTwoQuestions)
{
    BRELLUM_REQUIRE_NETNS();
    Cdot_test_rule slow;
    slow.addrs = {"192.0.2.40"};
    slow.delayMs = 800;
    dot->setRule("dup.test", slow);
    ASSERT_TRUE(client.ask(53, 0x0d01, "dup.test", 1));
    ASSERT_TRUE(client.ask(53, 0x0d02, "dup.test", 1));
    Csvc_answer a = svc_read_answer(client.receive(3000), 0x0d01, "dup.test", 1);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.addr, "192.0.2.40");
    a = svc_read_answer(client.receive(1000), 0x0d02, "dup.test", 1);  // the copy asked while pending
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.addr, "192.0.2.40");
    EXPECT_TRUE(client.receive(300).empty());
    EXPECT_EQ(dot->questionsFor("dup.test"), 1);
    EXPECT_TRUE(svc_wait_log(home, "[0d02] '127.0.0.1' query domain 'dup.test'"));

    Cdot_test_rule both;
    both.addrs = {"192.0.2.41"};
    dot->setRule("types.test", both);
    a = ask(0x0e01, "types.test", 1);
    ASSERT_TRUE(a.ok);
    Cdot_test_rule v6;
    v6.addrs = {"2001:db8::41"};
    dot->setRule("types.test", v6);
    a = ask(0x0e02, "types.test", 28);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.addr, "2001:db8::41");
    EXPECT_EQ(dot->questionsFor("types.test"), 2);
    // A type above 255 goes up as itself.
    a = ask(0x0e03, "types.test", 257);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(dot->lastQuestion().type, 257);
}

// The OPT of an answer: present, its payload size, DO and whether it carries options. Found by walking the
// records with the header's counts.
struct Csvc_opt
{
    bool present = false;
    uint16_t size = 0;
    bool dnssecOk = false;
    int optionBytes = 0;
    int rrsigs = 0;  // RRSIG records anywhere in the answer
    bool ad = false;
};

Csvc_opt svc_read_opt(const std::vector<uint8_t>& m)
{
    Csvc_opt o;
    if (m.size() < 12) {
        return o;
    }
    o.ad = (m[3] & 0x20) != 0;
    size_t pos = 12;
    auto skipName = [&]() {
        while (pos < m.size() && m[pos] != 0 && (m[pos] & 0xC0) != 0xC0) {
            pos += 1 + m[pos];
        }
        pos += pos < m.size() && (m[pos] & 0xC0) == 0xC0 ? 2 : 1;
    };
    for (int i = 0; i < (m[4] << 8 | m[5]); i++) {
        skipName();
        pos += 4;
    }
    const int records = (m[6] << 8 | m[7]) + (m[8] << 8 | m[9]) + (m[10] << 8 | m[11]);
    for (int i = 0; i < records && pos < m.size(); i++) {
        skipName();
        if (pos + 10 > m.size()) {
            break;
        }
        const int type = m[pos] << 8 | m[pos + 1];
        const int rdlen = m[pos + 8] << 8 | m[pos + 9];
        if (type == 41) {
            o.present = true;
            o.size = static_cast<uint16_t>(m[pos + 2] << 8 | m[pos + 3]);
            o.dnssecOk = (m[pos + 6] & 0x80) != 0;
            o.optionBytes = rdlen;
        }
        o.rrsigs += type == 46 ? 1 : 0;
        pos += 10 + static_cast<size_t>(rdlen);
    }
    return o;
}

// Every kind of answer, to a client without EDNS, with EDNS and with DO: OPT exactly when the client sent one,
// with our payload size and its DO; the upstream's OPT (payload 4096, padding) never goes out as received.
TEST_F(Service, EveryAnswerKindCarriesTheClientsOpt)
{
    BRELLUM_REQUIRE_NETNS();
    ASSERT_EQ(db_host_set("edns.home.lan", "192.168.1.99", ""), 0);
    Cdot_test_rule two;
    two.addrs = {"192.0.2.91", "192.0.2.92"};
    Cdot_test_rule failing;
    failing.rcode = 2;
    failing.ede = 23;  // Network Error
    enum Eclient
    {
        PLAIN,
        EDNS,
        DO
    };
    struct Kind
    {
        const char* what;
        const char* name;  // a "*" in it becomes the client's number, so that each client starts afresh
        bool asksTwice;    // the second answer (from a cache) is the one checked
        bool formerr;
    };
    const Kind kinds[] = {
        {"local host", "edns.home.lan", false, false},
        {"parsed", "parsed*.edns.test", false, false},
        {"cached parsed", "cparsed*.edns.test", true, false},
        {"raw", "raw*.edns.test", false, false},
        {"cached raw", "craw*.edns.test", true, false},
        {"SERVFAIL with a reason", "fail*.edns.test", false, false},
        {"FORMERR", "formerr.edns.test", false, true},
    };
    uint16_t id = 0x6100;
    for (const Kind& k : kinds) {
        for (int c : {PLAIN, EDNS, DO}) {
            std::string text = k.name;
            if (text.find('*') != std::string::npos) {
                text.replace(text.find('*'), 1, std::to_string(c));
            }
            const char* name = text.c_str();
            SCOPED_TRACE(std::string(k.what) + " / " + name + " / client " + std::to_string(c));
            if (std::strncmp(k.what, "raw", 3) == 0 || std::strncmp(k.what, "cached raw", 10) == 0) {
                dot->setRule(name, two);
            } else if (std::strncmp(k.what, "SERVFAIL", 8) == 0) {
                dot->setRule(name, failing);
            }
            std::vector<uint8_t> got;
            for (int round = 0; round < (k.asksTwice ? 2 : 1); round++) {
                uint8_t q[512];
                const int n = c == PLAIN ? test_plain_question(++id, name, 1, q, sizeof(q))
                                         : test_edns_question(++id, name, 1, 4096, c == DO, false, false, q, sizeof(q));
                ASSERT_GT(n, 0);
                std::vector<uint8_t> msg(q, q + n);
                if (k.formerr) {
                    msg.push_back(0);  // a byte after the last record
                }
                ASSERT_TRUE(client.send(53, msg));
                got = client.receive(3000);
                ASSERT_GE(got.size(), 12u);
                EXPECT_EQ(got[0] << 8 | got[1], id);
            }
            EXPECT_EQ(got[3] & 0x0F, k.formerr ? 1 : std::strncmp(k.what, "SERVFAIL", 8) == 0 ? 2 : 0);
            const Csvc_opt o = svc_read_opt(got);
            EXPECT_EQ(o.present, c != PLAIN);
            if (o.present) {
                EXPECT_EQ(o.size, DNS_OUR_UDP_SIZE);
                EXPECT_EQ(o.dnssecOk, c == DO);
                // Only the upstream's reason is carried over: "test reason" with its code.
                EXPECT_EQ(o.optionBytes, std::strncmp(k.what, "SERVFAIL", 8) == 0 ? 4 + 2 + 11 : 0);
            }
        }
    }
    // Upstream, the DO client's questions asked with DO, the others without.
    for (const Cdot_test_question& q : dot->allQuestions()) {
        if (q.name.find(".edns.test") != std::string::npos) {
            SCOPED_TRACE(q.name);
            EXPECT_EQ(q.dnssecOk, q.name.find("2.edns.test") != std::string::npos);
            EXPECT_EQ(q.length % DNS_PAD_BLOCK, 0);
            EXPECT_GE(q.padding, 0);
        }
    }
}

// DNSSEC for the clients that ask: DO gets the signatures and AD, from upstream and from the cache kept apart;
// a plain question right after gets neither; CD questions go upstream with CD every time.
TEST_F(Service, DoAndCdQuestionsGetTheWholeAnswerKeptApart)
{
    BRELLUM_REQUIRE_NETNS();
    Cdot_test_rule sig;
    sig.addrs = {"192.0.2.95"};
    sig.signedAddrs = true;
    sig.ad = true;
    dot->setRule("signed.test", sig);
    dot->setRule("unchecked.test", sig);
    auto askWith = [this](uint16_t id, const char* name, bool edns, bool dnssecOk, bool cd, bool ad) {
        uint8_t q[512];
        const int n = edns ? test_edns_question(id, name, 1, 1232, dnssecOk, cd, ad, q, sizeof(q))
                           : test_plain_question(id, name, 1, q, sizeof(q));
        EXPECT_TRUE(client.send(53, std::vector<uint8_t>(q, q + n)));
        return client.receive(3000);
    };
    for (int round = 0; round < 2; round++) {  // from upstream, then from the cache
        SCOPED_TRACE(round);
        const std::vector<uint8_t> withDo =
            askWith(static_cast<uint16_t>(0x7100 + round), "signed.test", true, true, false, false);
        const Csvc_opt o = svc_read_opt(withDo);
        EXPECT_EQ(o.rrsigs, 1);
        EXPECT_TRUE(o.ad);
        EXPECT_TRUE(o.dnssecOk);
        const std::vector<uint8_t> plain =
            askWith(static_cast<uint16_t>(0x7200 + round), "signed.test", false, false, false, false);
        Csvc_answer a = svc_read_answer(plain, static_cast<uint16_t>(0x7200 + round), "signed.test", 1);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.addr, "192.0.2.95");  // one address: the parsed path
        EXPECT_EQ(svc_read_opt(plain).rrsigs, 0);
        EXPECT_FALSE(svc_read_opt(plain).ad);
        // AD for a client that sets AD without DO, but no signatures.
        const std::vector<uint8_t> adOnly =
            askWith(static_cast<uint16_t>(0x7300 + round), "signed.test", true, false, false, true);
        EXPECT_EQ(svc_read_opt(adOnly).rrsigs, 0);
    }
    EXPECT_EQ(dot->questionsFor("signed.test"), 2);  // one with DO, one without; the rest from the caches
    for (int round = 0; round < 2; round++) {
        const std::vector<uint8_t> cd =
            askWith(static_cast<uint16_t>(0x7400 + round), "unchecked.test", true, true, true, false);
        EXPECT_EQ(svc_read_opt(cd).rrsigs, 1);
        EXPECT_TRUE(dot->lastQuestion().cd);
        EXPECT_TRUE(dot->lastQuestion().dnssecOk);
    }
    EXPECT_EQ(dot->questionsFor("unchecked.test"), 2);  // CD answers are never kept
}

TEST_F(Service, EmptyServerListGivesServfailAndNeverExhaustsThePool)
{
    BRELLUM_REQUIRE_NETNS();
    ASSERT_EQ(db_dot_del("127.0.0.1"), 0);
    for (int i = 0; i < VESK_DOT_NODES + 20; ++i) {
        std::string name = "none" + std::to_string(i) + ".test";
        ASSERT_TRUE(client.ask(53, static_cast<uint16_t>(0x6000 + i), name.c_str(), 1));
        EXPECT_EQ(rcodeOf(static_cast<uint16_t>(0x6000 + i), name.c_str(), 1), DNS_RCODE_SERVFAIL) << name;
    }
    EXPECT_TRUE(svc_wait_until([] { return svc_busy_nodes() == 0; }));
    std::string text = log();
    EXPECT_EQ(text.find("no enough DoT resource."), std::string::npos);
    EXPECT_NE(text.find("no DoT server is configured"), std::string::npos);
    ASSERT_EQ(db_dot_set("127.0.0.1", "test DoT"), 0);
}

TEST_F(Service, UntrustedOrMismatchingCertificateGivesServfailAndCachesNothing)
{
    BRELLUM_REQUIRE_NETNS();
    for (Edot_test_cert cert : {DOT_CERT_OTHER_CA, DOT_CERT_OTHER_ADDR}) {
        SCOPED_TRACE(cert);
        veskFailThrottle().reset();
        ASSERT_TRUE(runDot(cert));
        Cdns_tls_client::networkChanged();
        std::string name = "cert" + std::to_string(cert) + ".test";
        ASSERT_TRUE(client.ask(53, 0x7000, name.c_str(), 1));
        EXPECT_EQ(rcodeOf(0x7000, name.c_str(), 1), DNS_RCODE_SERVFAIL);
        EXPECT_TRUE(svc_wait_log(home, "DoT server '127.0.0.1' is not answering: certificate refused"));
        EXPECT_EQ(dot->questionsFor(name), 0);
        EXPECT_TRUE(svc_wait_until([] { return svc_busy_nodes() == 0; }));
        char addr[DNS_ADDR_SIZE] = {};
        int ttl = 0;
        uint8_t raw[DNS_RAW_SIZE];
        int len = 0;
        EXPECT_EQ(cache_dot_result_get(name.c_str(), 1, addr, &ttl), 8);
        EXPECT_EQ(cache_dot_forward_get(name.c_str(), 1, raw, &len), 8);
    }
    ASSERT_TRUE(runDot(DOT_CERT_GOOD));
    Cdns_tls_client::networkChanged();  // the new server is asked at once, not after the old one's back-off
    // The failure took the pending mark away: the next repeat is asked again, now of a trusted server.
    Csvc_answer a = ask(0x7001, "cert1.test", 1);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.addr, "192.0.2.1");
}

TEST_F(Service, LongAnswerIsTruncatedOverUdpAndWholeOverTcp)
{
    BRELLUM_REQUIRE_NETNS();
    Cdot_test_rule many;
    for (int i = 1; i <= 40; ++i) {
        many.addrs.push_back("198.51.100." + std::to_string(i));  // about 670 bytes: over 512, under 800
    }
    dot->setRule("long.test", many);
    std::vector<uint8_t> got;
    Csvc_answer a = ask(0x7201, "long.test", 1, &got);
    ASSERT_TRUE(a.ok);
    ASSERT_GE(got.size(), 12u);
    EXPECT_TRUE(got[2] & 0x02);  // TC
    EXPECT_EQ(a.ancount, 0);
    // Asked again over TCP, it comes whole, from the raw cache.
    std::vector<Csvc_dig_rr> rr = svc_dig("long.test", "A +tcp");
    EXPECT_EQ(rr.size(), 40u);
    EXPECT_EQ(dot->questionsFor("long.test"), 1);
    EXPECT_TRUE(svc_wait_log(home, "forward cached result."));
}

// Counts the occurrences of text in the log.
size_t countIn(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

TEST_F(Service, FailingServerSaysWhyOnceAndReturnsItsNodeAtOnce)
{
    BRELLUM_REQUIRE_NETNS();
    veskFailThrottle().reset();
    const std::string prefix = "DoT server '127.0.0.1' is not answering: ";
    // Nothing listens on 853: refused. Three questions, one line.
    dot.reset();
    for (uint16_t i = 0; i < 3; ++i) {
        std::string name = "down" + std::to_string(i) + ".test";
        ASSERT_TRUE(client.ask(53, static_cast<uint16_t>(0x7100 + i), name.c_str(), 1));
        EXPECT_EQ(rcodeOf(static_cast<uint16_t>(0x7100 + i), name.c_str(), 1), DNS_RCODE_SERVFAIL);
    }
    EXPECT_TRUE(svc_wait_log(home, prefix + "unreachable"));
    EXPECT_TRUE(svc_wait_until([] { return svc_busy_nodes() == 0; }));
    EXPECT_EQ(countIn(log(), prefix + "unreachable"), 1u);

    ASSERT_TRUE(runDot(DOT_CERT_GOOD));
    Cdot_test_rule rule;
    rule.kind = DOT_ANS_RESET;
    dot->setRule("reset.test", rule);
    ASSERT_TRUE(client.ask(53, 0x7110, "reset.test", 1));
    EXPECT_EQ(rcodeOf(0x7110, "reset.test", 1), DNS_RCODE_SERVFAIL);
    EXPECT_TRUE(svc_wait_log(home, prefix + "connection closed before the answer"));
    EXPECT_TRUE(svc_wait_until([] { return svc_busy_nodes() == 0; }));

    Cdns_tls_client::setExchangeTimeoutMs(700);
    rule.kind = DOT_ANS_SILENCE;
    dot->setRule("silent.test", rule);
    ASSERT_TRUE(client.ask(53, 0x7120, "silent.test", 1));
    EXPECT_EQ(rcodeOf(0x7120, "silent.test", 1), DNS_RCODE_SERVFAIL);  // at the exchange's bound, not silence
    EXPECT_TRUE(svc_wait_log(home, prefix + "timed out"));
    EXPECT_TRUE(svc_wait_until([] { return svc_busy_nodes() == 0; }));
    Cdns_tls_client::setExchangeTimeoutMs(4000);
    dot->closeConnections();  // the silent question holds nothing up for the next cases

    Cdns_tls_client::networkChanged();  // its back-off over, the next question is its probe
    Csvc_answer a = ask(0x7130, "after-failures.test", 1);
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(svc_wait_log(home, "DoT server '127.0.0.1' answers again."));
    // Answering again ends the story: its next failure is said at once, not held back as a repeat.
    rule.kind = DOT_ANS_RESET;
    dot->setRule("reset2.test", rule);
    dot->closeConnections();
    ASSERT_TRUE(client.ask(53, 0x7140, "reset2.test", 1));
    EXPECT_TRUE(svc_wait_until([&] { return countIn(log(), prefix + "connection closed before the answer") == 2; }));
}

TEST_F(Service, ThousandSequentialMissesCostAFewHandshakes)
{
    BRELLUM_REQUIRE_NETNS();
    uint64_t before = dot->handshakes();
    for (int i = 0; i < 1000; ++i) {
        std::string name = "bulk" + std::to_string(i) + ".test";
        Csvc_answer a = ask(static_cast<uint16_t>(0x8000 + i), name.c_str(), 1);
        ASSERT_TRUE(a.ok) << name;
    }
    EXPECT_LE(dot->handshakes() - before, 3u);
    EXPECT_EQ(log().find("no enough DoT resource."), std::string::npos);
}

// One question over TCP to 127.0.0.1:53 (length-framed); the answer's bytes within ms, empty when none came.
std::vector<uint8_t> askTcp(uint16_t id, const char* name, uint16_t type, int ms)
{
    std::vector<uint8_t> out;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(53);
    uint8_t msg[514];
    int len = test_plain_question(id, name, type, msg + 2, 512);
    if (fd < 0 || len < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return out;
    }
    msg[0] = static_cast<uint8_t>(len >> 8);
    msg[1] = static_cast<uint8_t>(len);
    std::vector<uint8_t> got;
    if (send(fd, msg, static_cast<size_t>(len) + 2, MSG_NOSIGNAL) == len + 2) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        uint8_t buf[4096];
        while (got.size() < 2 || got.size() < 2u + (got[0] << 8 | got[1])) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) != 1) {
                break;
            }
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buf, buf + n);
        }
    }
    close(fd);
    if (got.size() >= 2 && got.size() >= 2u + (got[0] << 8 | got[1])) {
        out.assign(got.begin() + 2, got.begin() + 2 + (got[0] << 8 | got[1]));
    }
    return out;
}

int64_t msSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Two clients ask the same new name 30 ms apart while the upstream takes 200 ms: both are answered by the one
// upstream question, the second over UDP or over TCP, each with its own id and letter case.
TEST_F(Service, ASecondClientOfAPendingQuestionIsAnsweredWithTheFirst)
{
    BRELLUM_REQUIRE_NETNS();
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp);
        const std::string name = tcp ? "both-tcp.test" : "both-udp.test";
        std::string upper = name;
        upper[0] = 'B';
        Cdot_test_rule slow;
        slow.addrs = {"192.0.2.80"};
        slow.delayMs = 200;
        dot->setRule(name, slow);
        Csvc_udp_client second;
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.ask(53, 0x0b01, name.c_str(), 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::vector<uint8_t> got;
        if (tcp) {
            got = askTcp(0x0b02, upper.c_str(), 1, 3000);
        } else {
            ASSERT_TRUE(second.ask(53, 0x0b02, upper.c_str(), 1));
            got = second.receive(3000);
        }
        const int64_t secondMs = msSince(t0);
        Csvc_answer b = svc_read_answer(got, 0x0b02, upper.c_str(), 1);
        ASSERT_TRUE(b.ok) << hex(got);
        EXPECT_EQ(b.addr, "192.0.2.80");
        ASSERT_GE(got.size(), 14u);
        EXPECT_EQ(got[13], 'B');  // its own letter case
        Csvc_answer a = svc_read_answer(client.receive(3000), 0x0b01, name.c_str(), 1);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.addr, "192.0.2.80");
        // 200 ms upstream; the bound leaves room for a loaded machine but not for a client's 2-second retry.
        EXPECT_LT(secondMs, 1200);
        EXPECT_EQ(dot->questionsFor(name), 1);
    }
}

// A local process that opens TCP connections in a loop and sends nothing, beside a client asking new names over
// TCP, a new connection each, with the upstream 100 ms away: every question of that client is answered.
TEST_F(Service, ChurningSilentTcpClientTakesNoQuestionsFromAnother)
{
    BRELLUM_REQUIRE_NETNS();
    constexpr int NAMES = 30;
    Cdot_test_rule slow;
    slow.addrs = {"192.0.2.81"};
    slow.delayMs = 100;
    for (int i = 0; i < NAMES; ++i) {
        dot->setRule("churn" + std::to_string(i) + ".test", slow);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread churn([&] {
        std::vector<int> held;  // the newest connections stay open; the oldest is closed to make room
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop.load() && std::chrono::steady_clock::now() < end) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(53);
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
                opened.fetch_add(1);
            }
            held.push_back(fd);
            if (held.size() > 128) {
                close(held.front());
                held.erase(held.begin());
            }
        }
        for (int fd : held) {
            close(fd);
        }
    });
    ASSERT_TRUE(svc_wait_until([&] { return opened.load() > 4 * DNS_TCP_CONNS; }, 5000));
    const int openedBefore = opened.load();
    int answered = 0;
    for (int i = 0; i < NAMES; ++i) {
        const std::string name = "churn" + std::to_string(i) + ".test";
        const uint16_t id = static_cast<uint16_t>(0x0c00 + i);
        const std::vector<uint8_t> got = askTcp(id, name.c_str(), 1, 3000);
        const Csvc_answer a = svc_read_answer(got, id, name.c_str(), 1);
        EXPECT_TRUE(a.ok && a.addr == "192.0.2.81") << name << ": " << hex(got);
        answered += a.ok ? 1 : 0;
    }
    const int churned = opened.load() - openedBefore;
    stop.store(true);
    churn.join();
    EXPECT_EQ(answered, NAMES);
    // The churn went on all along: the table was filled afresh at least twice while the questions were asked.
    // Counted from the first question, not as a total, so a slow machine that churns less still tests the same.
    EXPECT_GT(churned, 2 * DNS_TCP_CONNS);
}

// 240 questions the upstream never answers hold every node; the next question hears SERVFAIL at once, and once
// nodes are back, is answered.
TEST_F(Service, ExhaustedPoolGivesServfailAtOnceAndNoMarkHoldsTheRetryBack)
{
    BRELLUM_REQUIRE_NETNS();
    Cdot_test_rule silent;
    silent.kind = DOT_ANS_SILENCE;
    // Just answered: not a silent server, whose share of the pool would be half.
    ASSERT_TRUE(ask(0x4fff, "before-holes.test", 1).ok);
    for (int i = 0; i < VESK_DOT_NODES; ++i) {
        std::string name = "hole" + std::to_string(i) + ".test";
        dot->setRule(name, silent);
        ASSERT_TRUE(client.ask(53, static_cast<uint16_t>(0x5000 + i), name.c_str(), 1));
    }
    ASSERT_TRUE(svc_wait_until([] { return svc_busy_nodes() == VESK_DOT_NODES; }, 5000));
    auto t0 = std::chrono::steady_clock::now();
    std::vector<uint8_t> got;
    Csvc_answer a = ask(0x5fff, "after-holes.test", 1, &got);
    ASSERT_TRUE(a.ok) << hex(got);
    EXPECT_LT(msSince(t0), 1500);
    EXPECT_TRUE(a.rcode == DNS_RCODE_SERVFAIL || a.addr == "192.0.2.1") << a.rcode;
    EXPECT_TRUE(svc_wait_log(home, "no enough DoT resource."));
    // The silent questions end at the exchange bound with SERVFAIL each; then the same question is answered.
    int servfails = 0;
    while (servfails < VESK_DOT_NODES) {
        std::vector<uint8_t> m = client.receive(8000);
        if (m.empty()) {
            break;
        }
        servfails += (m.size() >= 4 && (m[3] & 0x0f) == DNS_RCODE_SERVFAIL) ? 1 : 0;
    }
    EXPECT_EQ(servfails, VESK_DOT_NODES);
    ASSERT_TRUE(svc_wait_until([] { return svc_busy_nodes() == 0; }));
    Cdns_tls_client::networkChanged();  // the silent questions made it back off
    a = ask(0x5ffe, "after-holes.test", 1);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.addr, "192.0.2.1");
    dot->closeConnections();
}

// glibc asks A and AAAA together over UDP; the long A answer comes truncated and glibc asks both again over TCP
// while the AAAA is still on its way upstream: its TCP copy waits for it, and getent succeeds at the first try.
TEST_F(Service, GetentOfALongAnswerSucceedsThroughTheTcpRetry)
{
    BRELLUM_REQUIRE_NETNS();
    Cdot_test_rule many;
    for (int i = 1; i <= 40; ++i) {
        many.addrs.push_back("198.51.100." + std::to_string(i));  // the A answer: about 670 bytes
    }
    many.delayMs = 200;  // each answer on the connection in turn: the AAAA comes 200 ms after the A
    dot->setRule("getent-long.test", many);
    const std::string conf = home + "/resolv.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("nameserver 127.0.0.1\n", f);
    std::fclose(f);
    // A mount namespace of getent's own, so the host's resolv.conf is never touched.
    const std::string cmd =
        "unshare -m sh -c 'mount --bind " + conf + " /etc/resolv.conf && exec getent ahosts getent-long.test' 2>&1";
    auto t0 = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[512];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        out += line;
    }
    const int status = pclose(p);
    const int64_t took = msSince(t0);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("198.51.100.1 "), std::string::npos) << out;
    EXPECT_LT(took, 4000);  // glibc's first try is 5 s: no retry was needed
}

TEST_F(Service, LateResultOfAReclaimedNodeIsDroppedAndAStuckNodeComesBack)
{
    BRELLUM_REQUIRE_NETNS();
    Cdns_tls_client::setExchangeTimeoutMs(60000);  // the exchanges outlive the self-check
    Cdot_test_rule late;
    late.addrs = {"192.0.2.66"};
    late.delayMs = 2500;
    dot->setRule("late.test", late);
    ASSERT_TRUE(client.ask(53, 0x9001, "late.test", 1));
    ASSERT_TRUE(svc_wait_until([] { return dot->questionsFor("late.test") == 1; }));
    EXPECT_EQ(svc_busy_nodes(), 1);
    KovTestClockAdvanceMs(61000);  // the one-minute self-check finds the node busy for over 10 s
    ASSERT_TRUE(svc_wait_until([] { return svc_busy_nodes() == 0; }));
    EXPECT_EQ(rcodeOf(0x9001, "late.test", 1), DNS_RCODE_SERVFAIL);  // reclaimed: its client hears so
    EXPECT_TRUE(client.receive(4000).empty());                       // the answer came meanwhile and was dropped
    char addr[DNS_ADDR_SIZE] = {};
    int ttl = 0;
    EXPECT_EQ(cache_dot_result_get("late.test", 1, addr, &ttl), 8);
    EXPECT_EQ(log().find("[9001] DoT result"), std::string::npos);

    Cdot_test_rule silent;
    silent.kind = DOT_ANS_SILENCE;
    dot->setRule("stuck.test", silent);
    ASSERT_TRUE(client.ask(53, 0x9002, "stuck.test", 1));
    ASSERT_TRUE(svc_wait_until([] { return dot->questionsFor("stuck.test") == 1; }));
    EXPECT_EQ(svc_busy_nodes(), 1);
    KovTestClockAdvanceMs(61000);
    EXPECT_TRUE(svc_wait_until([] { return svc_busy_nodes() == 0; }));
    EXPECT_EQ(rcodeOf(0x9002, "stuck.test", 1), DNS_RCODE_SERVFAIL);
    Cdns_tls_client::setExchangeTimeoutMs(4000);
}

}  // namespace
