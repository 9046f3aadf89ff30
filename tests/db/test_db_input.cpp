// Checks of typed host names, addresses, DoT servers and descriptions: every refusal and every accepted form.
#include "db/db_input.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

using Check = int (*)(const std::string&, std::string*, std::string*);

// Each case: the text, and what is stored (nullptr: refused, with a reason containing the third text).
struct Ccase
{
    std::string text;  // may hold NULs: every byte is checked
    // Points at the caller's characters. Entries such as (k63 + ".lan").c_str() point into a
    // temporary, which lasts until the end of the whole run(...) statement, so the pointer is good
    // inside run() but would dangle if a table of cases were built in a statement of its own
    // first.
    const char* stored;
    // Looked for as a substring, and read just for refused cases. It must not be null there, since
    // std::string::find would be given a null pointer.
    const char* reason;
};

// Drives one check function over a table. An accepted text must return 0 and give the stored form.
// A refused one must return 4, leave the output string alone and explain itself with the expected
// words. The EXPECT macros let the loop go on after a mismatch, so one run reports every bad case.
void run(Check check, std::initializer_list<Ccase> cases)
{
    for (const Ccase& c : cases) {
        // Adds the case's text to a failure message; without it, failures in this shared loop
        // would all point at the same few lines.
        SCOPED_TRACE(c.text);
        // A marker value, so that a check which writes its output before deciding to refuse is
        // caught by the comparison in the refusal branch.
        std::string out = "untouched";
        std::string why;
        const int rc = check(c.text, &out, &why);
        if (c.stored != nullptr) {
            EXPECT_EQ(rc, 0) << why;
            EXPECT_EQ(out, c.stored);
        } else {
            EXPECT_EQ(rc, 4) << out;
            EXPECT_EQ(out, "untouched");
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        }
    }
}

// The longest label a host name may have. Descriptions below uses the same string as the longest
// accepted description, because that bound is 63 bytes too.
const std::string k63(63, 'a');

TEST(InputCheck, HostNames)
{
    // Exactly the longest name: 3 * 63 + 3 dots + 61 = 253. The last label is kept at 61 so that
    // the refused variant with one more letter has a 62-character label and 254 in all, which
    // breaks the total bound and not the label bound.
    const std::string name253 = k63 + "." + k63 + "." + k63 + "." + std::string(61, 'b');
    run(input_host_name, {
                             {"nas.home.lan", "nas.home.lan", ""},
                             {"NAS.Home.lan", "NAS.Home.lan", ""},  // case kept
                             {"  nas.home.lan\t", "nas.home.lan", ""},
                             {"nas.home.lan.", "nas.home.lan", ""},  // one final dot
                             {"my_host-1.lan", "my_host-1.lan", ""},
                             {"x", "x", ""},
                             {"café.lan", "xn--caf-dma.lan", ""},
                             {"CAFÉ.lan", "xn--caf-dma.lan", ""},  // mapped to lower case first
                             {"bücher.münchen", "xn--bcher-kva.xn--mnchen-3ya", ""},
                             {"2nd.lan", "2nd.lan", ""},
                             {(k63 + ".lan").c_str(), (k63 + ".lan").c_str(), ""},
                             {name253.c_str(), name253.c_str(), ""},
                             {"", nullptr, "needed"},
                             {"   ", nullptr, "needed"},
                             {".", nullptr, "needed"},
                             {"nas.home.lan..", nullptr, "empty label"},
                             {"a..lan", nullptr, "empty label"},
                             {".lan", nullptr, "empty label"},
                             {"my host.lan", nullptr, "' ' cannot be part of a name"},
                             {"nas:80", nullptr, "':' cannot"},
                             {"a/b", nullptr, "'/' cannot"},
                             {"a\x01.lan", nullptr, "control character"},
                             {"192.168.1.50", nullptr, "is an IP address"},
                             {"999.1.1.1", nullptr, "not a valid one"},
                             {"fd00::1", nullptr, "':' cannot"},
                             {(std::string(64, 'a') + ".lan").c_str(), nullptr, "at most 63"},
                             {(name253 + "c").c_str(), nullptr, "at most 253"},
                             {"\xff\xfe.lan", nullptr, "not valid UTF-8"},
                         });
}

// Every byte counts: a NUL, a control character or a byte that is not UTF-8 anywhere in a field refuses it, where
// a check that read the text as a C string (or cut it at a NUL) would store what came before.
TEST(InputCheck, ControlCharactersAndBrokenUtf8AreRefusedEverywhere)
{
    using namespace std::string_literals;
    const char* ctl = "control character";
    const char* utf = "not valid UTF-8";
    // The s suffix matters on texts with a NUL: a plain literal would be converted up to its first
    // NUL, so "nas.lan\0" would arrive as the valid "nas.lan" and the case would test nothing.
    run(input_host_name, {
                             {"\0\xc3\xa9.lan"s, nullptr, ctl},         // would store ".lan"
                             {"caf\xc3\xa9\0junk.lan"s, nullptr, ctl},  // would store "xn--caf-dma.lan"
                             {"nas\0.lan"s, nullptr, ctl},
                             {"nas.lan\0"s, nullptr, ctl},
                             {"a\tb.lan", nullptr, ctl},
                             {"a\x1b[31m.lan", nullptr, ctl},
                             {"a\x7f.lan", nullptr, ctl},
                             {"a\xc2\x85.lan", nullptr, ctl},  // NEL, a C1 control
                             {"caf\xc3\xa9\xc2\x9b.lan", nullptr, ctl},
                             {"a\xc0\xae.lan", nullptr, utf},                        // an overlong '.'
                             {"a\xed\xa0\x80.lan", nullptr, utf},                    // a surrogate
                             {"caf\xc3", nullptr, utf},                              // cut inside a character
                             {"a\xa9.lan", nullptr, utf},                            // a stray continuation byte
                             {"a\xf4\x90\x80\x80.lan", nullptr, utf},                // past U+10FFFF
                             {"caf\xc3\xa9\xc2\xa0.lan", nullptr, "international"},  // no-break space: not a control
                         });
    // The expected reason is the control character and not "not an IP address", so the scan of the
    // bytes has to decide before the text is judged as an address.
    run(input_ip_addr, {
                           {"10.0.0.1\0junk"s, nullptr, ctl},  // inet_pton would read 10.0.0.1
                           {"10.0.0.1\x1b", nullptr, ctl},
                           {"fd00::1\0"s, nullptr, ctl},
                       });
    // One NUL stands right after an address, the other inside the name after '#', so both halves
    // of the form are covered.
    run(input_dot_server, {
                              {"1.1.1.1\0evil.example"s, nullptr, ctl},
                              {"192.0.2.53#dns\0.example.net"s, nullptr, ctl},
                          });
    // The literal "a\xc2\x80" "b" is in two pieces because a hex escape takes every hex digit that
    // follows, and "\x80b" would be read as one escape. The accepted euro sign holds the byte
    // 0x82, which lies in the C1 range as a number, so controls must be looked for in decoded
    // characters and not in single bytes.
    run(input_description, {
                               {"storage\0box"s, nullptr, ctl},
                               {"\x1b]0;title\x07", nullptr, ctl},  // ESC and BEL: a terminal's escape
                               {"line\rline", nullptr, ctl},
                               {"a\tb", nullptr, ctl},
                               {"a\xc2\x80"
                                "b",
                                nullptr, ctl},
                               {"caf\xe9", nullptr, utf},  // Latin-1, not UTF-8
                               {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", ""},
                           });
}

// What is stored is the address written in its short lower-case form, not the typed text:
// "FD00:0:0::70" becomes "fd00::70". Ports, brackets, zone suffixes and leading zeros are refused
// instead of being stripped.
TEST(InputCheck, Addresses)
{
    run(input_ip_addr, {
                           {"192.168.1.93", "192.168.1.93", ""},
                           {" 192.168.1.93 ", "192.168.1.93", ""},
                           {"fd00::70", "fd00::70", ""},
                           {"FD00:0:0::70", "fd00::70", ""},  // one text per address, so keys compare
                           {"::ffff:10.0.0.1", "::ffff:10.0.0.1", ""},
                           {"", nullptr, "not an IP address"},
                           {"999.1.1.1", nullptr, "not an IP address"},
                           {"abc", nullptr, "not an IP address"},
                           {"10.0.0.1:80", nullptr, "without a port"},
                           {"10.0.0", nullptr, "not an IP address"},
                           {"010.0.0.1", nullptr, "not an IP address"},
                           {"fe80::1%eth0", nullptr, "not an IP address"},
                           {"[fd00::1]", nullptr, "not an IP address"},
                       });
}

// Three forms are taken: an address, a name, or an address and a name joined by '#'. The last case
// is 4 + 51 + 4 = 59 characters with no label over 63, so it is the bound of 55 on the name that
// refuses it.
TEST(InputCheck, DotServers)
{
    run(input_dot_server, {
                              {"1.1.1.1", "1.1.1.1", ""},
                              {" 9.9.9.9 ", "9.9.9.9", ""},
                              {"2620:fe::fe", "2620:fe::fe", ""},
                              {"dns.example.net", "dns.example.net", ""},
                              {"192.0.2.53#dns.example.net", "192.0.2.53#dns.example.net", ""},
                              {"192.0.2.53#dns.example.net.", "192.0.2.53#dns.example.net", ""},
                              {"2001:db8::53#dns.example.net", "2001:db8::53#dns.example.net", ""},
                              {"", nullptr, "needed"},
                              {"   ", nullptr, "needed"},
                              {"999.1.1.1", nullptr, "not a server"},
                              {"1.1.1.1:853", nullptr, "no port"},
                              {"tls://1.1.1.1", nullptr, "no scheme"},
                              {"not a server", nullptr, "not a server"},
                              {"dns.example.net#dns.example.net", nullptr, "before '#' is not an IP address"},
                              {"192.0.2.53#", nullptr, "after '#'"},
                              {"192.0.2.53#bad name", nullptr, "after '#'"},
                              {("dot." + std::string(51, 'x') + ".net").c_str(), nullptr, "at most 55"},
                          });
}

TEST(InputCheck, RuleDomains)
{
    run(input_rule_domain, {
                               {"Corp.Example.", "corp.example", ""},  // lower case, no final dot
                               {"lan", "lan", ""},
                               {"10.IN-ADDR.ARPA", "10.in-addr.arpa", ""},
                               {"Bücher.Example", "xn--bcher-kva.example", ""},
                               {"", nullptr, "needed"},
                               {"~.", nullptr, "'~' cannot"},
                               {"10.0.0.1", nullptr, "is an IP address"},
                               {"a..example", nullptr, "empty label"},
                           });
}

// Every form a rule's server may take, with what it is parsed into and the text it is stored as.
TEST(InputCheck, RuleServerForms)
{
    struct Cform
    {
        const char* text;
        // What db_rule_server_parse returns: 0 when parsed, 4 when the text is empty or blank, 5
        // when there is text but it is not a usable server.
        int rc;
        const char* addr;
        int port;
        bool tls;
        const char* name;
        // The form input_rule_server gives back, which leaves out a default port and uses brackets
        // just where a port follows an IPv6 address. It is null for refused forms.
        const char* stored;
    };
    const std::string overlong = "10.8.0.1" + std::string(300, ' ') + "x";
    const Cform cases[] = {
        {"10.8.0.1", 0, "10.8.0.1", 53, false, "", "10.8.0.1"},
        {" 10.8.0.1:53 ", 0, "10.8.0.1", 53, false, "", "10.8.0.1"},  // the default port is not stored
        {"10.8.0.1:5353", 0, "10.8.0.1", 5353, false, "", "10.8.0.1:5353"},
        {"FD00::0053", 0, "fd00::53", 53, false, "", "fd00::53"},
        {"[fd00::53]", 0, "fd00::53", 53, false, "", "fd00::53"},
        {"[fd00::53]:5353", 0, "fd00::53", 5353, false, "", "[fd00::53]:5353"},
        {"tls://10.8.0.1#ns.corp.example", 0, "10.8.0.1", 853, true, "ns.corp.example",
         "tls://10.8.0.1#ns.corp.example"},
        {"tls://10.8.0.1", 0, "10.8.0.1", 853, true, "", "tls://10.8.0.1"},
        {"TLS://[2001:db8::53]:8853#ns.example.", 0, "2001:db8::53", 8853, true, "ns.example",
         "tls://[2001:db8::53]:8853#ns.example"},
        {"tls://10.8.0.1:853", 0, "10.8.0.1", 853, true, "", "tls://10.8.0.1"},
        {"", 4, "", 0, false, "", nullptr},
        {"  ", 4, "", 0, false, "", nullptr},
        {"ns.corp.example", 5, "", 0, false, "", nullptr},  // a name would need a lookup of its own
        {"10.8.0.1:0", 5, "", 0, false, "", nullptr},
        {"10.8.0.1:65536", 5, "", 0, false, "", nullptr},
        {"10.8.0.1:53x", 5, "", 0, false, "", nullptr},
        {"10.8.0.1:", 5, "", 0, false, "", nullptr},
        {"[10.8.0.1]:53", 5, "", 0, false, "", nullptr},  // brackets are for IPv6
        {"[fd00::53", 5, "", 0, false, "", nullptr},
        {"[fd00::53]53", 5, "", 0, false, "", nullptr},
        {"fe80::1%eth0", 5, "", 0, false, "", nullptr},
        {"10.8.0.1#ns.corp.example", 5, "", 0, false, "", nullptr},  // a certificate name only with tls://
        {"https://10.8.0.1", 5, "", 0, false, "", nullptr},
        {"tls://", 5, "", 0, false, "", nullptr},
        {"tls://10.8.0.1#", 5, "", 0, false, "", nullptr},
        {"tls://10.8.0.1#bad name", 5, "", 0, false, "", nullptr},
        {overlong.c_str(), 5, "", 0, false, "", nullptr},
        {"10.8.0.1\x1b[2J", 5, "", 0, false, "", nullptr},  // a control character, never quoted back
    };
    for (const Cform& c : cases) {
        SCOPED_TRACE(c.text);
        Cdb_rule_server server = {};
        // An ASSERT, since the fields compared below mean nothing once the return code is wrong; a
        // mismatch ends the whole test, not just this case.
        ASSERT_EQ(db_rule_server_parse(c.text, &server), c.rc);
        std::string stored = "untouched";
        std::string why;
        // The input check folds both parse failures, 4 and 5, into its own single refusal code 4.
        EXPECT_EQ(input_rule_server(c.text, &stored, &why), c.rc == 0 ? 0 : 4);
        if (c.rc != 0) {
            EXPECT_EQ(stored, "untouched");
            EXPECT_FALSE(why.empty());
            // The reason may be shown on a terminal, so an ESC from the typed text must not reach
            // it.
            EXPECT_EQ(why.find('\x1b'), std::string::npos);
            // Refused cases have to stop here: their stored pointer is null and must not be
            // compared with a std::string.
            continue;
        }
        EXPECT_STREQ(server.addr, c.addr);
        EXPECT_EQ(server.port, c.port);
        EXPECT_EQ(server.tls, c.tls);
        EXPECT_STREQ(server.tlsName, c.name);
        EXPECT_EQ(stored, c.stored);
        Cdb_rule_server again = {};  // the stored text reads back as the same server
        ASSERT_EQ(db_rule_server_parse(stored.c_str(), &again), 0);
        EXPECT_EQ(input_rule_server_text(again), stored);
    }
    // A null text counts as an empty one, and on that path the null result pointer is accepted as
    // well.
    EXPECT_EQ(db_rule_server_parse(nullptr, nullptr), 4);
}

// The bound counts bytes, not letters: 31 two-byte letters and an x are 63 bytes and fit, while 32
// such letters are 64 bytes and are refused. Too long a text is refused here, not cut.
TEST(InputCheck, Descriptions)
{
    const std::string e = "\xc3\xa9";  // one two-byte letter
    std::string e31;
    for (int i = 0; i < 31; ++i) {
        e31 += e;
    }
    run(input_description, {
                               {"", "", ""},
                               {" storage ", " storage ", ""},  // kept as typed
                               {k63.c_str(), k63.c_str(), ""},
                               {(e31 + "x").c_str(), (e31 + "x").c_str(), ""},
                               {(k63 + "b").c_str(), nullptr, "at most 63 bytes"},
                               {(e31 + e).c_str(), nullptr, "at most 63 bytes"},
                           });
}

TEST(InputCheck, CutsFallOnCharacterBoundaries)
{
    // Each case holds the text, the most bytes allowed, and the bytes expected to be kept.
    const std::tuple<std::string, size_t, size_t> cases[] = {
        {"abcdef", 4, 4},
        {"abc", 10, 3},
        {"a\xc3\xa9", 2, 1},            // would cut the two-byte letter in half
        {"a\xc3\xa9", 3, 3},            // the whole letter fits
        {"ab\xe2\x82\xac", 4, 2},       // a three-byte letter, cut after its first byte
        {"ab\xf0\x9f\x98\x80z", 5, 2},  // a four-byte letter
        {"ab\xf0\x9f\x98\x80z", 6, 6},
        {"", 0, 0},
    };
    for (const auto& [text, max, fit] : cases) {
        // The result is the largest length within both the text and max that does not split a
        // character. With "ab", a four-byte letter and "z", a max of 5 falls inside the letter and
        // goes back to 2, while 6 ends just after it and stays 6.
        EXPECT_EQ(input_utf8_fit(text.c_str(), text.size(), max), fit) << text << " max " << max;
    }
}

}  // namespace
