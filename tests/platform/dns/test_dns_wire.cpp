// The DNS wire codec: hostile queries, name texts, built answers, upstream answers and the id rewrite.
#include "platform/dns/dns_wire.h"

#include "common/dns_test_msg.h"
#include "common/test_hex.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> data_files(const char* prefix)
{
    std::vector<std::string> files;
    const char* dir = std::getenv("BRELLUM_TEST_DATA");
    if (dir == nullptr) {
        return files;
    }
    DIR* d = opendir(dir);
    if (d == nullptr) {
        return files;
    }
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) {
            files.push_back(std::string(dir) + "/" + e->d_name);
        }
    }
    closedir(d);
    return files;
}

const char* parse_word(int rc)
{
    switch (rc) {
    case DNS_PARSE_OK:
        return "OK";
    case DNS_PARSE_DROP:
        return "DROP";
    case DNS_PARSE_FORMERR:
        return "FORMERR";
    case DNS_PARSE_NOTIMP:
        return "NOTIMP";
    case DNS_PARSE_REFUSED:
        return "REFUSED";
    case DNS_PARSE_BADVERS:
        return "BADVERS";
    default:
        return "?";
    }
}

// Builds DNS messages for the tests: header, names from text, fixed fields.
struct Cmsg_builder
{
    Bytes b;
    Cmsg_builder& header(uint16_t id, uint16_t flags, int qd, int an, int ns = 0, int ar = 0)
    {
        return u16(id)
            .u16(flags)
            .u16(static_cast<uint16_t>(qd))
            .u16(static_cast<uint16_t>(an))
            .u16(static_cast<uint16_t>(ns))
            .u16(static_cast<uint16_t>(ar));
    }
    Cmsg_builder& name(const char* text)
    {
        uint8_t wire[256];
        const int n = DnsTextToWireName(text, wire, sizeof(wire));
        EXPECT_GT(n, 0) << text;
        b.insert(b.end(), wire, wire + (n > 0 ? n : 0));
        return *this;
    }
    Cmsg_builder& u16(uint16_t v)
    {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Cmsg_builder& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
    Cmsg_builder& raw(std::initializer_list<uint8_t> bytes)
    {
        b.insert(b.end(), bytes);
        return *this;
    }
    // A record owned by the name at offset 12 (the question's).
    Cmsg_builder& rr(uint16_t type, uint32_t ttl, Bytes rdata)
    {
        raw({0xC0, 0x0C}).u16(type).u16(1).u32(ttl).u16(static_cast<uint16_t>(rdata.size()));
        b.insert(b.end(), rdata.begin(), rdata.end());
        return *this;
    }
};

Cdns_query parsed(const Bytes& msg)
{
    Cdns_query q;
    EXPECT_EQ(DnsParseQuery(msg.data(), static_cast<int>(msg.size()), &q), DNS_PARSE_OK);
    return q;
}

Bytes question(const char* name, uint16_t type, uint16_t id = 0x1234)
{
    uint8_t buf[600];
    const int n = test_plain_question(id, name, type, buf, sizeof(buf));
    EXPECT_GT(n, 0) << name;
    return Bytes(buf, buf + (n > 0 ? n : 0));
}

}  // namespace

// Every hostile or odd datagram of tests/data/dns_query_*.hex gets the reaction its file names, and the parse
// never reads outside the datagram (ASan sees to that: each is copied to a buffer of exactly its size).
TEST(DnsParseQuery, HostileDatagramsGetTheirReaction)
{
    const std::vector<std::string> files = data_files("dns_query_");
    ASSERT_GE(files.size(), 30u) << "tests/data not found (BRELLUM_TEST_DATA)";
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        Bytes bytes;
        std::string expect;
        ASSERT_TRUE(test_read_hex(f, &bytes, &expect));
        ASSERT_FALSE(expect.empty());
        const Bytes exact(bytes);
        Cdns_query q;
        const int rc = DnsParseQuery(exact.empty() ? nullptr : exact.data(), static_cast<int>(exact.size()), &q);
        EXPECT_STREQ(parse_word(rc), expect.c_str());
        EXPECT_LT(std::strlen(q.name), static_cast<size_t>(DNS_NAME_SIZE));
        EXPECT_EQ(std::strpbrk(q.name, "\r\n"), nullptr);
        if (rc != DNS_PARSE_DROP && exact.size() >= 2) {
            EXPECT_EQ(q.transId, 0x1234);  // an error answer can always be addressed
        }
    }
}

TEST(DnsParseQuery, FillsEveryFieldOfAnEdnsQuery)
{
    Cmsg_builder m;
    m.header(0xBEEF, 0x0110, 1, 0, 0, 1).name("WwW.Example.ORG").u16(257).u16(1);  // RD CD, CAA
    m.raw({0}).u16(41).u16(4096).u32(0x00008000).u16(0);                           // OPT, DO
    const Cdns_query q = parsed(m.b);
    EXPECT_EQ(q.transId, 0xBEEF);
    EXPECT_STREQ(q.name, "WwW.Example.ORG");  // letter case as received
    EXPECT_EQ(q.type, 257);                   // all 16 bits of the type
    EXPECT_EQ(q.qclass, 1);
    EXPECT_EQ(q.rd, 1);
    EXPECT_EQ(q.cd, 1);
    EXPECT_EQ(q.hasOpt, 1);
    EXPECT_EQ(q.dnssecOk, 1);
    EXPECT_EQ(q.udpSize, 4096);
    EXPECT_EQ(DnsClientUdpLimit(q), 4096);
    ASSERT_EQ(q.qwireLen, 17 + 4);
    EXPECT_EQ(std::memcmp(q.qwire, m.b.data() + 12, q.qwireLen), 0);  // the question exactly as received

    const Cdns_query plain = parsed(question("a.test", 1));
    EXPECT_EQ(plain.hasOpt, 0);
    EXPECT_EQ(plain.udpSize, 0);
    EXPECT_EQ(DnsClientUdpLimit(plain), 512);
    Cmsg_builder small;  // a payload size below 512 counts as 512
    small.header(1, 0x0100, 1, 0, 0, 1).name("a.test").u16(1).u16(1).raw({0}).u16(41).u16(100).u32(0).u16(0);
    EXPECT_EQ(DnsClientUdpLimit(parsed(small.b)), 512);
}

// Text to wire and back through a real query: the same text, so names never change on their way through.
TEST(DnsNames, EscapedTextsRoundTrip)
{
    const std::string l63(63, 'x');
    const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y');  // 255 bytes in wire form
    const char* texts[] = {
        "nas.home.lan",     ".",          "MiXeD.Case.Lan",  "a\\.b.example",     "back\\\\slash.lan",
        "nul\\000byte.lan", "sp\\032ace", "\\255\\128\\127", "semi;colon\"quote", l63.c_str(),
        longest.c_str(),
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const Cdns_query q = parsed(question(text, 28));
        EXPECT_STREQ(q.name, text);
        EXPECT_EQ(q.type, 28);
    }
    // Other spellings of the same names come back in the canonical form; the root's text is never blank.
    const std::pair<const char*, const char*> canon[] = {
        {"a.b.", "a.b"}, {"", "."}, {"\\097\\.", "a\\."}, {"\\x\\y", "xy"}, {"tab\\009", "tab\\009"},
    };
    for (const auto& [text, expected] : canon) {
        SCOPED_TRACE(text);
        EXPECT_STREQ(parsed(question(text, 1)).name, expected);
    }
}

TEST(DnsNames, UnencodableTextsAreRefused)
{
    const std::string l64(64, 'x');
    const std::string l63(63, 'x');
    const std::string over = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'y');  // 256 in wire form
    const char* texts[] = {"a..b", ".a", "..", "a\\", "\\256", "\\12", "\\1x3", l64.c_str(), over.c_str()};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        uint8_t wire[300];
        EXPECT_EQ(DnsTextToWireName(text, wire, sizeof(wire)), -1);
        uint8_t msg[600];
        EXPECT_EQ(DnsBuildQuestion(1, text, 1, msg, sizeof(msg)), -1);
    }
    uint8_t wire[8];
    EXPECT_EQ(DnsTextToWireName("abcdefgh", wire, sizeof(wire)), -1);  // 10 bytes do not fit in 8
    EXPECT_EQ(DnsTextToWireName(nullptr, wire, sizeof(wire)), -1);
}

// A chain of backward pointers: a short one is followed to its end, a long one is cut at the jump bound; neither
// can run forever.
TEST(DnsNames, CompressionChainsEndAtTheJumpBound)
{
    for (const auto& [links, rc] : {std::make_tuple(10, DNS_PARSE_OK), std::make_tuple(200, DNS_PARSE_FORMERR)}) {
        SCOPED_TRACE(links);
        Cmsg_builder m;
        m.header(0x1234, 0x0100, 1, 0, 0, 2).name("a.test").u16(1).u16(1);
        // A TXT record whose rdata holds the chain: each pointer leads to the one before, the first to offset 12.
        const int rdlen = links * 2;
        m.raw({0xC0, 0x0C}).u16(16).u16(1).u32(0).u16(static_cast<uint16_t>(rdlen));
        const int first = static_cast<int>(m.b.size());
        for (int i = 0; i < links; i++) {
            const int target = i == 0 ? 12 : first + 2 * (i - 1);
            m.raw({static_cast<uint8_t>(0xC0 | (target >> 8)), static_cast<uint8_t>(target)});
        }
        const int last = first + 2 * (links - 1);  // the second record's owner enters the chain at its end
        m.raw({static_cast<uint8_t>(0xC0 | (last >> 8)), static_cast<uint8_t>(last)}).u16(16).u16(1).u32(0).u16(0);
        Cdns_query q;
        EXPECT_EQ(DnsParseQuery(m.b.data(), static_cast<int>(m.b.size()), &q), rc);
    }
}

// The answers we build, checked byte by byte where a client relies on them.
TEST(DnsBuildAnswer, FormsOfTheAnswer)
{
    struct Case
    {
        const char* name;
        uint16_t type;
        const char* addr;
        int rcode;
        int ancount;
        uint16_t rrType;
    };
    const Case cases[] = {
        {"v4.Test", 1, "192.0.2.1", 0, 1, 1},       // A
        {"v4.test", 255, "192.0.2.1", 0, 1, 1},     // ANY gets the address
        {"v6.test", 28, "2001:db8::1", 0, 1, 28},   // AAAA
        {"v6.test", 255, "2001:db8::1", 0, 1, 28},  // ANY
        {"v4.test", 28, "192.0.2.1", 0, 0, 0},      // NODATA: an IPv4 text for AAAA
        {"v6.test", 1, "::1", 0, 0, 0},             // NODATA: an IPv6 text for A
        {"v4.test", 15, "192.0.2.1", 0, 0, 0},      // NODATA: MX
        {"bad.test", 1, "192.0.2.300", 2, 0, 0},    // SERVFAIL: no IP literal
        {"bad.test", 1, "", 2, 0, 0},               // SERVFAIL
        {"bad.test", 1, " 192.0.2.1", 2, 0, 0},     // SERVFAIL
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type) + " " + c.addr);
        const Bytes qmsg = question(c.name, c.type, 0x4242);
        const Cdns_query q = parsed(qmsg);
        uint8_t out[600];
        const int n = DnsBuildAnswer(q, c.addr, 300, out, sizeof(out));
        ASSERT_GT(n, 12);
        EXPECT_EQ(out[0], 0x42);
        EXPECT_EQ(out[1], 0x42);
        EXPECT_EQ(out[2], 0x81);  // QR, opcode QUERY, RD copied
        EXPECT_EQ(out[3], 0x80 | c.rcode);
        EXPECT_EQ(out[5], 1);
        EXPECT_EQ(out[7], c.ancount);
        EXPECT_EQ(std::memcmp(out + 12, qmsg.data() + 12, q.qwireLen), 0);  // the question echoed as received
        if (c.ancount == 1) {
            const uint8_t* rr = out + 12 + q.qwireLen;
            EXPECT_EQ(rr[0], 0xC0);
            EXPECT_EQ(rr[1], 0x0C);
            EXPECT_EQ((rr[2] << 8) | rr[3], c.rrType);
            EXPECT_EQ((rr[8] << 8) | rr[9], 300);
            EXPECT_EQ(n, 12 + q.qwireLen + 12 + (c.rrType == 1 ? 4 : 16));
            int rcode = -1;
            char addr[DNS_ADDR_SIZE];
            uint32_t ttl = 0;
            if (c.type != 255) {  // our reader of upstream answers agrees
                ASSERT_EQ(DnsReadAnswer(out, n, 0x4242, c.name, c.type, &rcode, addr, &ttl), 0);
                EXPECT_EQ(ttl, 300u);
            }
        } else {
            EXPECT_EQ(n, 12 + q.qwireLen);
        }
    }
}

TEST(DnsBuildAnswer, OptEchoesTheClientAndTtlKeeps31Bits)
{
    Cmsg_builder m;
    m.header(7, 0x0000, 1, 0, 0, 1).name("a.test").u16(1).u16(1).raw({0}).u16(41).u16(1400).u32(0x8000).u16(0);
    const Cdns_query q = parsed(m.b);
    uint8_t out[600];
    const int n = DnsBuildAnswer(q, "192.0.2.9", 0xFFFFFFFFu, out, sizeof(out));
    ASSERT_EQ(n, 12 + q.qwireLen + 16 + 11);
    EXPECT_EQ(out[2] & 0x01, 0);  // RD was clear
    EXPECT_EQ(out[11], 1);        // arcount: our OPT
    const uint8_t* rr = out + 12 + q.qwireLen;
    EXPECT_EQ(rr[6], 0x7F);  // TTL cut to 2^31 - 1
    const uint8_t* opt = rr + 16;
    EXPECT_EQ(opt[0], 0);
    EXPECT_EQ((opt[1] << 8) | opt[2], 41);
    EXPECT_EQ((opt[3] << 8) | opt[4], 1232);
    EXPECT_EQ(opt[7], 0x80);                                        // DO copied
    EXPECT_EQ(DnsBuildAnswer(q, "192.0.2.9", 60, out, n - 1), -1);  // never past cap
}

TEST(DnsBuildError, RcodesWithAndWithoutTheQuestion)
{
    Cdns_query q;
    const Bytes noQuestion = {0x12, 0x34, 0x29, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};  // opcode 5, RD, no question
    ASSERT_EQ(DnsParseQuery(noQuestion.data(), 12, &q), DNS_PARSE_NOTIMP);
    uint8_t out[600];
    ASSERT_EQ(DnsBuildError(q, DNS_RCODE_NOTIMP, out, sizeof(out)), 12);
    EXPECT_EQ(out[2], 0x80 | 0x28 | 0x01);  // QR, the opcode echoed, RD
    EXPECT_EQ(out[3], 0x80 | 4);
    EXPECT_EQ(out[5], 0);  // no question to echo

    Cmsg_builder m;
    m.header(0x1234, 0x0100, 1, 0, 0, 1).name("a.test").u16(1).u16(1).raw({0}).u16(41).u16(1232).u32(0x00010000);
    m.u16(0);
    ASSERT_EQ(DnsParseQuery(m.b.data(), static_cast<int>(m.b.size()), &q), DNS_PARSE_BADVERS);
    const int n = DnsBuildError(q, DNS_RCODE_BADVERS, out, sizeof(out));
    ASSERT_EQ(n, 12 + q.qwireLen + 11);
    EXPECT_EQ(out[3] & 0x0F, 0);    // BADVERS is 16: low bits 0 in the header,
    EXPECT_EQ(out[n - 11 + 5], 1);  // the upper bits in OPT,
    EXPECT_EQ(out[n - 11 + 6], 0);  // and we speak version 0
    EXPECT_EQ(DnsBuildError(q, DNS_RCODE_FORMERR, out, n - 1), -1);
}

// Only the last label decides, read from the wire form: an escaped dot is part of a label, not a boundary.
TEST(DnsSpecialName, LastLabelLocalhostOrInvalid)
{
    const std::pair<const char*, int> cases[] = {
        {"localhost", DNS_SPECIAL_LOCALHOST},
        {"LocalHost", DNS_SPECIAL_LOCALHOST},
        {"app.dev.localhost", DNS_SPECIAL_LOCALHOST},
        {"invalid", DNS_SPECIAL_INVALID},
        {"0123456789abcdef.brellum-check.INVALID", DNS_SPECIAL_INVALID},
        {"localhost.example", DNS_SPECIAL_NONE},
        {"mylocalhost", DNS_SPECIAL_NONE},
        {"notinvalid", DNS_SPECIAL_NONE},
        {"foo\\\\.invalid", DNS_SPECIAL_INVALID},  // a label "foo\" and then "invalid"
        {"foo\\\\.localhost", DNS_SPECIAL_LOCALHOST},
        {"foo\\.invalid", DNS_SPECIAL_NONE},  // one label "foo.invalid"
        {"invalid\\.", DNS_SPECIAL_NONE},     // one label "invalid."
        {".", DNS_SPECIAL_NONE},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(DnsSpecialName(parsed(question(name, 1))), kind);
    }
    Cdns_query blank;
    blank.init();  // no question read
    EXPECT_EQ(DnsSpecialName(blank), DNS_SPECIAL_NONE);
}

TEST(DnsBuildTruncated, HeaderAndQuestionWithTc)
{
    Cmsg_builder m;
    m.header(0x5555, 0x0100, 1, 0).name("Big.Test").u16(1).u16(1);
    const Cdns_query q = parsed(m.b);
    Cmsg_builder answer;  // an upstream answer with another id and letter case, AA set
    answer.header(0x9999, 0x8583, 1, 1).name("big.test").u16(1).u16(1).rr(1, 60, {192, 0, 2, 1});
    uint8_t out[600];
    const int n = DnsBuildTruncated(q, answer.b.data(), static_cast<int>(answer.b.size()), out, sizeof(out));
    ASSERT_EQ(n, 12 + q.qwireLen);
    EXPECT_EQ(out[0], 0x55);
    EXPECT_EQ(out[2], 0x80 | 0x04 | 0x02 | 0x01);  // QR AA TC RD
    EXPECT_EQ(out[3], 0x80 | 3);                   // RA, the answer's rcode
    EXPECT_EQ(out[5], 1);
    EXPECT_EQ(out[7], 0);
    EXPECT_EQ(std::memcmp(out + 12, q.qwire, q.qwireLen), 0);
}

TEST(DnsChangeTransID, RewritesOnlyTheId)
{
    uint8_t raw[DNS_RAW_SIZE];
    for (int i = 0; i < DNS_RAW_SIZE; i++) {
        raw[i] = static_cast<uint8_t>(i * 7);
    }
    uint8_t before[DNS_RAW_SIZE];
    std::memcpy(before, raw, sizeof(raw));
    DnsChangeTransID(raw, 0xA1B2);
    EXPECT_EQ(raw[0], 0xA1);
    EXPECT_EQ(raw[1], 0xB2);
    EXPECT_EQ(std::memcmp(raw + 2, before + 2, DNS_RAW_SIZE - 2), 0);
    DnsChangeTransID(nullptr, 1);  // ignored
}

// A raw answer as it goes out: the client's id always, the client's question as asked only when the answer's
// one question is the same ignoring case; every other byte as it was.
TEST(DnsShapeRaw, ClientsIdAndQuestionOnly)
{
    Cmsg_builder asked;
    asked.header(0x5555, 0x0100, 1, 0).name("Mixed.Example").u16(1).u16(1);
    const Cdns_query q = parsed(asked.b);
    const Bytes clientQuestion(asked.b.begin() + 12, asked.b.end());
    struct Case
    {
        const char* what;
        Bytes answer;
        bool echoed;  // the client's question replaces the answer's
    };
    auto answer = [](const char* name, uint16_t type, int qd) {
        Cmsg_builder m;
        m.header(0x9999, 0x8180, qd, 1).name(name).u16(type).u16(1).rr(1, 60, {192, 0, 2, 1});
        return m.b;
    };
    Bytes headerOnly = answer("mixed.example", 1, 1);
    headerOnly.resize(12);
    Bytes cutQuestion = answer("mixed.example", 1, 1);
    cutQuestion.resize(12 + q.qwireLen - 1);
    const Case cases[] = {
        {"other case", answer("mIXED.eXAMPLE", 1, 1), true},
        {"same case", answer("Mixed.Example", 1, 1), true},
        {"other name", answer("mixed.exampla", 1, 1), false},
        {"other type", answer("mixed.example", 28, 1), false},
        {"two questions", answer("mixed.example", 1, 2), false},
        {"header only", headerOnly, false},
        {"question cut", cutQuestion, false},
    };
    for (const Case& c : cases) {
        Cdns_raw_shape shape;
        ASSERT_EQ(DnsShapeRaw(q, c.answer.data(), static_cast<int>(c.answer.size()), &shape), 0) << c.what;
        Bytes out(shape.hdr, shape.hdr + sizeof(shape.hdr));
        if (shape.questionLen > 0) {
            out.insert(out.end(), shape.question, shape.question + shape.questionLen);
        }
        if (shape.restLen > 0) {
            out.insert(out.end(), shape.rest, shape.rest + shape.restLen);
        }
        Bytes expected = c.answer;
        expected[0] = 0x55;
        expected[1] = 0x55;
        if (c.echoed) {
            std::copy(clientQuestion.begin(), clientQuestion.end(), expected.begin() + 12);
        }
        EXPECT_EQ(out, expected) << c.what;
        EXPECT_EQ(shape.questionLen > 0, c.echoed) << c.what;
    }
    Cdns_raw_shape shape;
    const uint8_t shortMsg[11] = {};
    EXPECT_EQ(DnsShapeRaw(q, shortMsg, sizeof(shortMsg), &shape), 4);
    EXPECT_EQ(DnsShapeRaw(q, nullptr, 40, &shape), 4);
}

TEST(DnsBuildQuestion, WhatGoesUpstream)
{
    uint8_t out[DNS_QUESTION_MAX];
    const int n = DnsBuildQuestion(0x0102, "Host.Example", 257, out, sizeof(out), DNS_ASK_DO);
    ASSERT_EQ(n, DNS_PAD_BLOCK);
    const Bytes head = {
        0x01, 0x02, 0x01, 0x20, 0,   1, 0,   0,    0,    0,   0,   1,  // RD AD, one question, one OPT
        4,    'H',  'o',  's',  't', 7, 'E', 'x',  'a',  'm', 'p', 'l',  'e', 0,
        0x01, 0x01, 0,    1,    0,   0, 41,  0x04, 0xD0, 0,   0,   0x80, 0};  // root, OPT, 1232, rcode 0, version 0, DO
    EXPECT_EQ(Bytes(out, out + head.size()), head);
    const int pad = n - static_cast<int>(head.size()) - 2 - 4;
    EXPECT_EQ((out[head.size()] << 8) | out[head.size() + 1], 4 + pad);              // rdata: the one option
    EXPECT_EQ((out[head.size() + 2] << 8) | out[head.size() + 3], DNS_OPT_PADDING);  // Padding
    EXPECT_EQ((out[head.size() + 4] << 8) | out[head.size() + 5], pad);
    EXPECT_EQ(Bytes(out + n - pad, out + n), Bytes(static_cast<size_t>(pad), 0));
    // Our own parser reads it as a well-formed query with the flags asked for.
    const std::tuple<uint8_t, int, int> flags[] = {{0, 0, 0}, {DNS_ASK_DO, 1, 0}, {DNS_ASK_CD, 0, 1}, {3, 1, 1}};
    for (const auto& [ask, dnssecOk, cd] : flags) {
        const int m = DnsBuildQuestion(7, "a.test", 1, out, sizeof(out), ask);
        Cdns_query q;
        ASSERT_EQ(DnsParseQuery(out, m, &q), DNS_PARSE_OK);
        EXPECT_EQ(q.hasOpt, 1);
        EXPECT_EQ(q.dnssecOk, dnssecOk);
        EXPECT_EQ(q.cd, cd);
        EXPECT_EQ(q.udpSize, DNS_OUR_UDP_SIZE);
        EXPECT_EQ(DnsAskFlags(q), ask);
    }
    // Block edges: the longest question fills three blocks and fits DNS_QUESTION_MAX.
    const std::string l63(63, 'x');
    const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y');
    EXPECT_EQ(DnsBuildQuestion(1, longest.c_str(), 1, out, sizeof(out)), DNS_QUESTION_MAX);
    EXPECT_EQ(DnsBuildQuestion(1, std::string(94, 'n').insert(63, ".").c_str(), 1, out, sizeof(out)), 128);
    EXPECT_EQ(DnsBuildQuestion(1, std::string(95, 'n').insert(63, ".").c_str(), 1, out, sizeof(out)), 256);
    EXPECT_EQ(DnsBuildQuestion(1, "host.example", 1, out, 127), -1);  // too small a cap
    // In clear: the same question and OPT, ending with the OPT's empty rdata, and still a well-formed query.
    const int bare = DnsBuildQuestion(0x0102, "Host.Example", 257, out, sizeof(out), DNS_ASK_DO | DNS_ASK_NO_PAD);
    ASSERT_EQ(bare, static_cast<int>(head.size()) + 2);
    EXPECT_EQ(Bytes(out, out + head.size()), head);
    EXPECT_EQ(Bytes(out + head.size(), out + bare), Bytes({0, 0}));
    Cdns_query q;
    ASSERT_EQ(DnsParseQuery(out, bare, &q), DNS_PARSE_OK);
    EXPECT_EQ(q.dnssecOk, 1);
}

namespace {

// An upstream answer to a.test A (id 9, flags as given) with one A record, then additional records: an optional
// glue A record before the OPT, the OPT with the given extended rcode, DO and options, and an optional record
// after it.
Bytes upstream_answer(uint16_t flags, bool withOpt, uint8_t extRcode, const Bytes& options, bool glueBefore = false,
                      bool recordAfter = false)
{
    Cmsg_builder m;
    const int ar = (withOpt ? 1 : 0) + (glueBefore ? 1 : 0) + (recordAfter ? 1 : 0);
    m.header(9, flags, 1, 1, 0, ar).name("a.test").u16(1).u16(1).rr(1, 60, {192, 0, 2, 1});
    if (glueBefore) {
        m.rr(1, 60, {192, 0, 2, 2});
    }
    if (withOpt) {
        m.raw({0}).u16(41).u16(4096).raw({extRcode, 0, 0x80, 0}).u16(static_cast<uint16_t>(options.size()));
        m.b.insert(m.b.end(), options.begin(), options.end());
    }
    if (recordAfter) {
        m.rr(16, 60, {3, 'a', 'b', 'c'});
    }
    return m.b;
}

Bytes option(uint16_t code, const Bytes& data)
{
    Bytes o = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), static_cast<uint8_t>(data.size() >> 8),
               static_cast<uint8_t>(data.size())};
    o.insert(o.end(), data.begin(), data.end());
    return o;
}

Bytes join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Where the OPT record of msg sits, or -1: the first root-owned type 41 record after the answer record.
int opt_at(const Bytes& msg)
{
    for (size_t i = 12; i + 11 <= msg.size(); i++) {
        if (msg[i] == 0 && msg[i + 1] == 0 && msg[i + 2] == 41 && i > 12 + 8 + 4) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The bytes DnsShapeRaw says go out, joined; empty when it refuses the answer.
Bytes shaped(const Cdns_query& q, const Bytes& answer)
{
    Cdns_raw_shape shape;
    if (DnsShapeRaw(q, answer.data(), static_cast<int>(answer.size()), &shape) != 0) {
        return {};
    }
    Bytes out(shape.hdr, shape.hdr + sizeof(shape.hdr));
    out.insert(out.end(), shape.question, shape.question + shape.questionLen);
    out.insert(out.end(), shape.rest, shape.rest + shape.restLen);
    out.insert(out.end(), shape.opt, shape.opt + shape.optLen);
    EXPECT_EQ(static_cast<int>(out.size()), shape.total);
    return out;
}

}  // namespace

// The store form keeps no OPT of the upstream: no size, DO, cookie or padding; only an extended rcode or EDE
// survives, in a bare OPT of ours.
TEST(DnsStoreAnswer, DropsTheUpstreamOptButKeepsTheReason)
{
    const Bytes ede = option(DNS_OPT_EDE, {0, 6, 'b', 'o', 'g', 'u', 's'});  // DNSSEC Bogus, with a text
    const Bytes pad = option(DNS_OPT_PADDING, Bytes(200, 0));
    const Bytes cookie = option(10, Bytes(24, 0x42));
    const Bytes bare = upstream_answer(0x81A0, false, 0, {});
    struct Case
    {
        const char* what;
        Bytes in;
        int ar;         // additional records kept
        bool opt;       // ours is there
        uint8_t ext;    // with this extended rcode
        Bytes options;  // and these options
    };
    const Case cases[] = {
        {"no OPT: as it is", bare, 0, false, 0, {}},
        {"OPT with padding and a cookie", upstream_answer(0x81A0, true, 0, join(cookie, pad)), 0, false, 0, {}},
        {"empty OPT", upstream_answer(0x81A0, true, 0, {}), 0, false, 0, {}},
        {"EDE among padding", upstream_answer(0x8182, true, 0, join(join(pad, ede), cookie)), 1, true, 0, ede},
        {"two EDEs in order", upstream_answer(0x8182, true, 0, join(ede, option(15, {0, 22}))), 1, true, 0,
         join(ede, option(15, {0, 22}))},
        {"extended rcode", upstream_answer(0x8180, true, 1, pad), 1, true, 1, {}},
        {"glue before the OPT stays", upstream_answer(0x8180, true, 0, pad, true), 1, false, 0, {}},
        {"a record after the OPT goes", upstream_answer(0x8180, true, 0, pad, false, true), 0, false, 0, {}},
        {"a cut option ends the list", upstream_answer(0x8182, true, 0, join(ede, {0, 15, 0, 9, 0})), 1, true, 0, ede},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out(c.in.size());
        const int n =
            DnsStoreAnswer(c.in.data(), static_cast<int>(c.in.size()), out.data(), static_cast<int>(out.size()));
        ASSERT_GT(n, 0);
        out.resize(static_cast<size_t>(n));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(c.in.begin(), c.in.begin() + 4));  // id and flags
        EXPECT_EQ(out[11], c.ar);
        const int at = opt_at(out);
        ASSERT_EQ(at >= 0, c.opt);
        if (c.opt) {
            EXPECT_EQ((out[at + 3] << 8) | out[at + 4], DNS_OUR_UDP_SIZE);
            EXPECT_EQ(out[at + 5], c.ext);
            EXPECT_EQ(out[at + 7], 0);  // the upstream's DO is not kept
            EXPECT_EQ(Bytes(out.begin() + at + 11, out.end()), c.options);
        } else {
            EXPECT_EQ(n, static_cast<int>(bare.size()) + (c.ar == 1 ? 16 : 0));
        }
        // In place gives the same.
        Bytes again = c.in;
        const int size = static_cast<int>(again.size());
        ASSERT_EQ(DnsStoreAnswer(again.data(), size, again.data(), size), n);
        EXPECT_EQ(Bytes(again.begin(), again.begin() + n), out);
    }
    // Hostile input: records that leave the message, a short header, too small a room.
    Bytes cut = upstream_answer(0x8180, true, 0, pad);
    cut.resize(cut.size() - 1);
    uint8_t out[1024];
    EXPECT_EQ(DnsStoreAnswer(cut.data(), static_cast<int>(cut.size()), out, sizeof(out)), -1);
    EXPECT_EQ(DnsStoreAnswer(bare.data(), 11, out, sizeof(out)), -1);
    EXPECT_EQ(DnsStoreAnswer(bare.data(), static_cast<int>(bare.size()), out, static_cast<int>(bare.size()) - 1), -1);
}

// What each client gets from one kept answer: its id, RD, letter case, AD only when it asked, OPT only when it
// sent one (ours: 1232, its DO, the kept extended rcode and EDE).
TEST(DnsShapeRaw, EachClientItsOwnOpt)
{
    const Bytes ede = option(DNS_OPT_EDE, {0, 9});
    Bytes stored(1024);
    const Bytes up = upstream_answer(0x81A2, true, 0, join(ede, option(DNS_OPT_PADDING, Bytes(100, 0))));
    stored.resize(static_cast<size_t>(
        DnsStoreAnswer(up.data(), static_cast<int>(up.size()), stored.data(), static_cast<int>(stored.size()))));
    Bytes extStored(1024);
    const Bytes upExt = upstream_answer(0x8180, true, 1, {});
    extStored.resize(static_cast<size_t>(DnsStoreAnswer(upExt.data(), static_cast<int>(upExt.size()), extStored.data(),
                                                        static_cast<int>(extStored.size()))));
    struct Case
    {
        const char* what;
        Bytes query;
        const Bytes* answer;
        bool opt;
        bool dnssecOk;
        bool ad;
        int rcode;
        Bytes options;
    };
    uint8_t q[128];
    auto edns = [&q](uint16_t size, bool dnssecOk, bool cd, bool ad) {
        const int n = test_edns_question(0x4242, "A.Test", 1, size, dnssecOk, cd, ad, q, sizeof(q));
        return Bytes(q, q + n);
    };
    const Bytes plain(q, q + test_plain_question(0x4242, "A.Test", 1, q, sizeof(q)));
    const Case cases[] = {
        {"no EDNS", plain, &stored, false, false, false, 2, {}},
        {"EDNS", edns(4096, false, false, false), &stored, true, false, false, 2, ede},
        {"EDNS with AD", edns(512, false, false, true), &stored, true, false, true, 2, ede},
        {"DO", edns(1232, true, false, false), &stored, true, true, true, 2, ede},
        {"DO and CD", edns(1232, true, true, false), &stored, true, true, true, 2, ede},
        {"extended rcode, no EDNS", plain, &extStored, false, false, false, 2, {}},  // SERVFAIL instead
        {"extended rcode, EDNS", edns(1232, false, false, false), &extStored, true, false, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Cdns_query query = parsed(c.query);
        const Bytes out = shaped(query, *c.answer);
        ASSERT_GT(out.size(), 12u);
        const int n = static_cast<int>(out.size());
        EXPECT_EQ((out[0] << 8) | out[1], 0x4242);
        EXPECT_EQ(out[2] & 0x01, 1);  // RD as asked
        EXPECT_EQ((out[3] & 0x20) != 0, c.ad);
        EXPECT_EQ(out[3] & 0x0F, c.rcode);
        EXPECT_EQ(std::memcmp(out.data() + 12, query.qwire, query.qwireLen), 0);  // the client's letter case
        EXPECT_EQ(out[11], c.opt ? 1 : 0);
        const int at = opt_at(out);
        ASSERT_EQ(at >= 0, c.opt);
        if (c.opt) {
            EXPECT_EQ((out[at + 3] << 8) | out[at + 4], DNS_OUR_UDP_SIZE);
            EXPECT_EQ(out[at + 5], c.answer == &extStored ? 1 : 0);
            EXPECT_EQ(out[at + 7], c.dnssecOk ? 0x80 : 0);
            EXPECT_EQ(Bytes(out.begin() + at + 11, out.end()), c.options);
        }
        // The client's own parser reads the records.
        char addr[DNS_ADDR_SIZE];
        int rcode = -1;
        uint32_t ttl = 0;
        EXPECT_EQ(DnsReadAnswer(out.data(), n, 0x4242, "a.test", 1, &rcode, addr, &ttl), 0);
    }
    // A kept answer with no OPT gains ours for an EDNS client; RD clear stays clear.
    Bytes noRd = edns(1232, false, false, false);
    noRd[2] = 0;
    const Bytes bare = upstream_answer(0x8180, false, 0, {});
    const Bytes out = shaped(parsed(noRd), bare);
    ASSERT_EQ(out.size(), bare.size() + 11);
    EXPECT_EQ(out[2] & 0x01, 0);
    EXPECT_EQ(opt_at(out), static_cast<int>(bare.size()));
    // EDE options past our bound are left out, whole.
    const Bytes longEde = option(DNS_OPT_EDE, Bytes(250, 'x'));
    const Bytes two = upstream_answer(0x8182, true, 0, join(longEde, longEde));
    const Bytes cut = shaped(parsed(noRd), two);
    ASSERT_EQ(opt_at(cut), static_cast<int>(bare.size()));
    EXPECT_EQ(Bytes(cut.begin() + opt_at(cut) + 11, cut.end()), longEde);
}

// A kept answer made stale: every record's TTL (glue too) is 30, and the OPT carries EDE Stale Answer after the
// reasons it had; a client without EDNS gets no OPT at all, one with EDNS gets the reasons.
TEST(DnsMakeStale, ThirtySecondsAndStaleAnswerAfterTheKeptReasons)
{
    const Bytes bogus = option(DNS_OPT_EDE, {0, 6});
    const Bytes staleEde = option(DNS_OPT_EDE, {0, DNS_EDE_STALE_ANSWER});
    auto kept = [](const Bytes& up) {
        Bytes out(up.size());
        out.resize(static_cast<size_t>(
            DnsStoreAnswer(up.data(), static_cast<int>(up.size()), out.data(), static_cast<int>(out.size()))));
        return out;
    };
    struct Case
    {
        const char* what;
        Bytes in;
        Bytes options;  // of the stale answer's OPT
        uint8_t ext;
    };
    const Case cases[] = {
        {"no OPT kept", kept(upstream_answer(0x8180, true, 0, option(DNS_OPT_PADDING, Bytes(50, 0)), true)), staleEde,
         0},
        {"a kept reason", kept(upstream_answer(0x8180, true, 0, bogus, true)), join(bogus, staleEde), 0},
        {"a kept extended rcode", kept(upstream_answer(0x8180, true, 1, {}, true)), staleEde, 1},
    };
    uint8_t q[128];
    const Cdns_query plain = parsed(Bytes(q, q + test_plain_question(0x5151, "a.test", 1, q, sizeof(q))));
    const Cdns_query edns =
        parsed(Bytes(q, q + test_edns_question(0x5151, "a.test", 1, 1232, false, false, false, q, sizeof(q))));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.in.empty());
        Bytes out(c.in.size() + DNS_STALE_EXTRA);
        const int n = DnsMakeStale(c.in.data(), static_cast<int>(c.in.size()), 30, DNS_EDE_STALE_ANSWER, out.data(),
                                   static_cast<int>(out.size()));
        ASSERT_GT(n, 0);
        out.resize(static_cast<size_t>(n));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), Bytes(c.in.begin(), c.in.begin() + 10));
        EXPECT_EQ(out[11], 2);                                                       // the glue and the OPT
        EXPECT_EQ(Bytes(out.begin() + 30, out.begin() + 34), (Bytes{0, 0, 0, 30}));  // the answer record
        EXPECT_EQ(Bytes(out.begin() + 46, out.begin() + 50), (Bytes{0, 0, 0, 30}));  // the glue
        const int at = opt_at(out);
        ASSERT_EQ(at, 56);
        EXPECT_EQ(out[at + 5], c.ext);
        EXPECT_EQ(Bytes(out.begin() + at + 11, out.end()), c.options);
        const Bytes toPlain = shaped(plain, out);
        EXPECT_EQ(toPlain.size(), 56u);  // no OPT
        EXPECT_EQ(toPlain[11], 1);
        EXPECT_EQ(Bytes(toPlain.begin() + 30, toPlain.begin() + 34), (Bytes{0, 0, 0, 30}));
        const Bytes toEdns = shaped(edns, out);
        EXPECT_EQ(Bytes(toEdns.begin() + at + 11, toEdns.end()), c.options);
    }
    // Hostile input and too small a room.
    Bytes cut = upstream_answer(0x8180, false, 0, {});
    cut.resize(cut.size() - 1);
    uint8_t out[1024];
    EXPECT_EQ(DnsMakeStale(cut.data(), static_cast<int>(cut.size()), 30, DNS_EDE_STALE_ANSWER, out, sizeof(out)), -1);
    EXPECT_EQ(DnsMakeStale(cut.data(), 11, 30, DNS_EDE_STALE_ANSWER, out, sizeof(out)), -1);
    const Bytes whole = upstream_answer(0x8180, false, 0, {});
    const int room = static_cast<int>(whole.size()) + DNS_STALE_EXTRA;
    EXPECT_EQ(DnsMakeStale(whole.data(), static_cast<int>(whole.size()), 30, 3, out, room), room);
    EXPECT_EQ(DnsMakeStale(whole.data(), static_cast<int>(whole.size()), 30, 3, out, room - 1), -1);
}

// Which upstream answers give an address text, and which are not answers to our question at all.
TEST(DnsReadAnswer, AddressOnlyForOneRecordOfTheAskedType)
{
    const Bytes v4 = {192, 0, 2, 1};
    const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    auto msg = [](uint16_t id, uint16_t flags, const char* qname, uint16_t qtype, int an) {
        Cmsg_builder m;
        m.header(id, flags, 1, an).name(qname).u16(qtype).u16(1);
        return m;
    };
    struct Case
    {
        const char* what;
        Bytes bytes;
        uint16_t type;
        int rc;
        int rcode;
        const char* addr;
        uint32_t ttl;
    };
    std::vector<Case> cases;
    cases.push_back({"single A", msg(7, 0x8180, "a.test", 1, 1).rr(1, 120, v4).b, 1, 0, 0, "192.0.2.1", 120});
    cases.push_back({"single AAAA", msg(7, 0x8180, "a.test", 28, 1).rr(28, 30, v6).b, 28, 0, 0, "2001:db8::1", 30});
    cases.push_back({"name case differs", msg(7, 0x8180, "A.TeSt", 1, 1).rr(1, 5, v4).b, 1, 0, 0, "192.0.2.1", 5});
    cases.push_back({"ttl top bit", msg(7, 0x8180, "a.test", 1, 1).rr(1, 0x80000001u, v4).b, 1, 0, 0, "192.0.2.1", 0});
    cases.push_back(
        {"two A", msg(7, 0x8180, "a.test", 1, 2).rr(1, 60, v4).rr(1, 60, {192, 0, 2, 2}).b, 1, 0, 0, "", 0});
    {
        Cmsg_builder m = msg(7, 0x8180, "a.test", 1, 2);
        m.raw({0xC0, 0x0C}).u16(5).u16(1).u32(60).u16(8);  // CNAME to c.test, then the A record of c.test
        const auto target = static_cast<uint8_t>(m.b.size());
        m.name("c.test").raw({0xC0, target}).u16(1).u16(1).u32(60).u16(4).raw({192, 0, 2, 3});
        cases.push_back({"CNAME chain", m.b, 1, 0, 0, "", 0});
    }
    cases.push_back({"NXDOMAIN", msg(7, 0x8183, "a.test", 1, 0).b, 1, 0, 3, "", 0});
    cases.push_back({"SERVFAIL with an A", msg(7, 0x8182, "a.test", 1, 1).rr(1, 60, v4).b, 1, 0, 2, "", 0});
    cases.push_back({"NODATA", msg(7, 0x8180, "a.test", 1, 0).b, 1, 0, 0, "", 0});
    cases.push_back({"AAAA record for A", msg(7, 0x8180, "a.test", 1, 1).rr(28, 60, v6).b, 1, 0, 0, "", 0});
    cases.push_back({"A with 5 bytes", msg(7, 0x8180, "a.test", 1, 1).rr(1, 60, {1, 2, 3, 4, 5}).b, 1, 0, 0, "", 0});
    cases.push_back({"MX question", msg(7, 0x8180, "a.test", 15, 1).rr(15, 60, {0, 1, 0}).b, 15, 0, 0, "", 0});
    cases.push_back({"TC set", msg(7, 0x8380, "a.test", 1, 1).rr(1, 60, v4).b, 1, 0, 0, "", 0});
    {
        Cmsg_builder m = msg(7, 0x8180, "a.test", 1, 1);
        m.name("other.test").u16(1).u16(1).u32(60).u16(4).raw({192, 0, 2, 4});
        cases.push_back({"A of another name", m.b, 1, 0, 0, "", 0});
    }
    cases.push_back({"wrong id", msg(8, 0x8180, "a.test", 1, 1).rr(1, 60, v4).b, 1, 1, 0, "", 0});
    cases.push_back({"wrong name", msg(7, 0x8180, "b.test", 1, 1).rr(1, 60, v4).b, 1, 1, 0, "", 0});
    cases.push_back({"wrong type", msg(7, 0x8180, "a.test", 28, 0).b, 1, 1, 0, "", 0});
    cases.push_back({"QR clear", msg(7, 0x0100, "a.test", 1, 1).rr(1, 60, v4).b, 1, 1, 0, "", 0});
    {
        Bytes cut = msg(7, 0x8180, "a.test", 1, 1).rr(1, 60, v4).b;
        cut.pop_back();
        cases.push_back({"record cut short", cut, 1, DNS_ANSWER_BROKEN, 0, "", 0});
    }
    cases.push_back({"more records counted than sent", msg(7, 0x8180, "a.test", 1, 3).rr(1, 60, v4).b, 1,
                     DNS_ANSWER_BROKEN, 0, "", 0});
    cases.push_back({"garbage", {0, 7, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0xFF}, 1, 1, 0, "", 0});
    cases.push_back({"header only", {0, 7, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 1, 0, "", 0});
    cases.push_back({"short", {0, 7, 0x81}, 1, 1, 0, "", 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes exact(c.bytes);
        int rcode = -1;
        char addr[DNS_ADDR_SIZE] = "junk";
        uint32_t ttl = 99;
        EXPECT_EQ(DnsReadAnswer(exact.data(), static_cast<int>(exact.size()), 7, "a.test", c.type, &rcode, addr, &ttl),
                  c.rc);
        EXPECT_STREQ(addr, c.addr);
        EXPECT_EQ(ttl, c.ttl);
        if (c.rc == 0) {
            EXPECT_EQ(rcode, c.rcode);
        }
    }
}
