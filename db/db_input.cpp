// Checks of host names, IP addresses, DoT servers and descriptions before they are stored.
#include "db_input.h"

#include "platform/base/kov_str.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Turns typed text into the text to store, or refuses it with a sentence for the user. The checks
// build on each other: the rule domain and the two server checks call the host name check, and the
// DoT server check also calls the address check. Characters are vetted first, because inet_pton
// and libidn2 stop at a NUL and because messages quote the text. The input_ checks work on local
// copies and assign *out as their last step, so a refusal leaves the caller's value untouched. A
// forwarding rule's server is parsed into a Cdb_rule_server and written back from it, which gives
// the canonical form.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The ranges are spelled out instead of using isalnum, whose answer depends on the C locale. Bytes
// from 0x80 up fail here, so a non-ASCII label has to be converted to ACE first.
bool is_label_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool has_non_ascii(const std::string& text)
{
    // The loop variable must be unsigned: where plain char is signed, a byte such as 0xC3 is
    // negative and would never compare as 0x80 or more.
    for (unsigned char c : text) {
        if (c >= 0x80) {
            return true;
        }
    }
    return false;
}

// Gives the refusal code itself, so a check can end with "return refuse(...)". A caller that needs
// no message may pass a null why.
int refuse(std::string* why, const std::string& text)
{
    if (why != nullptr) {
        *why = text;
    }
    return 4;
}

// The length of the UTF-8 character that starts at text[at] and its code point, or 0 when the bytes there are not
// well-formed UTF-8 (a stray continuation byte, a character cut short, an overlong form, a surrogate, or a code
// point past U+10FFFF).
size_t utf8_char(const std::string& text, size_t at, uint32_t* cp)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // Needs at < text.size(); the caller's loop condition ensures it.
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    }
    size_t len = 0;
    uint32_t min = 0;
    // The high bits of the lead byte give the length, and its low bits start the code point. min
    // is the smallest code point that needs that length. For C3 A9, len is 2 and the lead leaves
    // 3; the next byte makes it 3 << 6 | 0x29 = 0xE9.
    if ((lead & 0xE0) == 0xC0) {
        len = 2;
        min = 0x80;
        *cp = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3;
        min = 0x800;
        *cp = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4;
        min = 0x10000;
        *cp = lead & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop below, which reads up to text[at + len - 1].
    if (text.size() - at < len) {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        *cp = *cp << 6 | (byte(at + i) & 0x3Fu);
    }
    // Can be judged only once the code point is complete. C0 AF decodes to 0x2F, below min 0x80,
    // so it is an overlong form; F4 90 80 80 decodes to 0x110000, past the last code point.
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

// Takes a decoded code point, not a byte: the bytes 0x80 to 0x9F also occur as continuation bytes
// inside ordinary letters.
bool is_control(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);  // C0 (NUL included), DEL, C1
}

// One label that holds non-ASCII letters, in its ACE form. 0, or 4 with why.
int label_to_ace(const std::string& label, std::string* ace, std::string* why)
{
    // libidn2 reads the label up to its first NUL: it is handed only labels that hold none, so that it sees every
    // byte (input_host_name refuses control characters before any label gets here).
    if (label.find('\0') != std::string::npos) {
        return refuse(why, "A control character cannot be part of a name.");
    }
    // libidn2 allocates the result and the caller frees it. Both ways out below do so, and free
    // accepts the null pointer left by a failure.
    char* out = nullptr;
    // Non-transitional processing with NFC: the form registries and resolvers use today.
    const int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || out == nullptr) {
        free(out);
        return refuse(why, "'" + label + "' is not a valid international name (" + idn2_strerror(rc) + ").");
    }
    *ace = out;
    free(out);
    return 0;
}

constexpr uint16_t kPlainPort = 53;
constexpr uint16_t kTlsPort = 853;
constexpr const char* kTlsScheme = "tls://";
// Applied to the typed text and again to the canonical text, which can be longer than what was
// typed.
constexpr size_t kRuleServerMax = 255;

const char* const kRuleServerForms =
    " A server is written as an address such as 10.8.0.1, an address and port such as 10.8.0.1:5353 or "
    "[fd00::53]:5353, or for DNS over TLS as tls://address#name or tls://address.";

// Port digits: 1 to 65535. 0, or 5 with why.
int parse_port(const std::string& digits, uint16_t* port, std::string* why)
{
    // Digits only, because strtol would also take a sign or leading blanks. With five digits at
    // most the value is 99999 or less, which fits a long. Leading zeros pass: "00053" is port 53.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        *why = "'" + digits + "' is not a port: a port is a number from 1 to 65535.";
        return 5;
    }
    const long value = strtol(digits.c_str(), nullptr, 10);
    // Catches what the digit count lets through: "0" and values such as "65536".
    if (value < 1 || value > 65535) {
        *why = "'" + digits + "' is not a port: a port is a number from 1 to 65535.";
        return 5;
    }
    *port = static_cast<uint16_t>(value);
    return 0;
}

// An address with an optional port: "a.b.c.d", "a.b.c.d:port", "v6", "[v6]", "[v6]:port". 0, or 5 with why.
int parse_addr_port(const std::string& text, Cdb_rule_server* out, std::string* why)
{
    // Without brackets or a single colon, the whole text is taken as an IPv4 address. out->port is
    // written only when a port was typed, so the caller must have put the default there
    // beforehand.
    std::string addr = text;
    std::string port;
    int family = AF_INET;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            *why = "'" + text + "' opens '[' without closing it." + kRuleServerForms;
            return 5;
        }
        addr = text.substr(1, close - 1);
        family = AF_INET6;
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                *why = "Only ':' and a port may follow ']'." + std::string(kRuleServerForms);
                return 5;
            }
            port = rest.substr(1);
            if (parse_port(port, &out->port, why) != 0) {
                return 5;
            }
        }
    } else if (std::count(text.begin(), text.end(), ':') >= 2) {
        family = AF_INET6;  // a bare IPv6 address; its port would need the brackets
    } else if (const size_t colon = text.find(':'); colon != std::string::npos) {
        addr = text.substr(0, colon);
        if (parse_port(text.substr(colon + 1), &out->port, why) != 0) {
            return 5;
        }
    }
    unsigned char bin[16];
    if (inet_pton(family, addr.c_str(), bin) != 1) {
        *why = "'" + addr + "' is not an " + (family == AF_INET ? "IPv4" : "IPv6") + " address." + kRuleServerForms;
        return 5;
    }
    char canon[INET6_ADDRSTRLEN] = {};
    // Writing the address back from its binary form drops differences in spelling: "FD00:0:0::53"
    // becomes "fd00::53".
    inet_ntop(family, bin, canon, sizeof(canon));
    if (strlen(canon) >= sizeof(out->addr)) {
        *why = "'" + addr + "' is too long for an address.";
        return 5;
    }
    KovCopyStr(out->addr, canon, DNS_ADDR_SIZE - 1);
    return 0;
}

// 0 with *out filled; 4 blank; 5 with why when no form fits.
int rule_server_parse(const std::string& typed, Cdb_rule_server* out, std::string* why)
{
    // Works from the outside in: the scheme is cut off the front, the name off the back, and what
    // is left goes to parse_addr_port. *why is written without a null test, so both callers pass a
    // real string.
    const std::string text = input_trim(typed);
    if (text.empty()) {
        *why = "A server is needed.";
        return 4;
    }
    std::string textWhy;
    if (input_plain_text(text, &textWhy) != 0) {
        *why = "This is not a server. " + textWhy + kRuleServerForms;  // the text itself is not quoted
        return 5;
    }
    if (text.size() > kRuleServerMax) {
        *why = "A server may be at most 255 characters long.";
        return 5;
    }
    // Leaves tls false and tlsName empty, the values that stand when no scheme or name was typed.
    memset(out, 0, sizeof(*out));
    std::string rest = text;
    const size_t schemeLen = strlen(kTlsScheme);
    if (rest.size() >= schemeLen && strncasecmp(rest.c_str(), kTlsScheme, schemeLen) == 0) {
        out->tls = true;
        rest = rest.substr(schemeLen);
    } else if (rest.find("://") != std::string::npos) {
        *why = "Only tls:// may stand before a server's address." + std::string(kRuleServerForms);
        return 5;
    }
    // Must follow the scheme test, which decides the default, and precede parse_addr_port, which
    // replaces it only when a port was typed.
    out->port = out->tls ? kTlsPort : kPlainPort;
    const size_t hash = rest.find('#');
    if (hash != std::string::npos) {
        if (!out->tls) {
            *why = "A name after '#' is only for DNS over TLS: write tls:// before the address." +
                   std::string(kRuleServerForms);
            return 5;
        }
        std::string name;
        std::string nameWhy;
        if (input_host_name(rest.substr(hash + 1), &name, &nameWhy) != 0) {
            *why = "The name after '#' is not usable: " + nameWhy;
            return 5;
        }
        KovCopyStr(out->tlsName, name.c_str(), DNS_NAME_SIZE - 1);
        rest = rest.substr(0, hash);
    }
    return parse_addr_port(rest, out, why);
}

}  // namespace

int input_plain_text(const std::string& text, std::string* why)
{
    // at moves on by whole characters. A length of 0 returns at once, so the loop cannot stall.
    for (size_t at = 0; at < text.size();) {
        uint32_t cp = 0;
        const size_t len = utf8_char(text, at, &cp);
        if (len == 0) {
            return refuse(why, "The text is not valid UTF-8.");
        }
        // Tested on the decoded character, so a C1 control written in two bytes is found: C2 85
        // decodes to 0x85.
        if (is_control(cp)) {
            return refuse(why, "A control character (such as NUL, a tab, a line break or an escape) cannot be part "
                               "of it.");
        }
        at += len;
    }
    return 0;
}

std::string input_host_shown(const std::string& name)
{
    std::string shown;
    size_t start = 0;
    // The bound includes name.size(), so a name ending in a dot gets one last, empty label.
    // Without a further dot, start becomes size + 1 and the loop ends.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        const std::string label = name.substr(start, dot - start);
        std::string part = label;
        // A bare "xn--" has nothing to decode. The prefix is matched in all lower or all upper
        // case; a mixed "Xn--" is shown as stored.
        if (label.size() > 4 && (label.compare(0, 4, "xn--") == 0 || label.compare(0, 4, "XN--") == 0)) {
            char* out = nullptr;
            // When decoding fails, part still holds the stored label, so the name is shown in full
            // either way.
            if (idn2_to_unicode_8z8z(label.c_str(), &out, 0) == IDN2_OK && out != nullptr) {
                part = out;
            }
            free(out);
        }
        shown += part;
        if (dot < name.size()) {
            shown += '.';
        }
        start = dot + 1;
    }
    return shown;
}

std::string input_trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    // Text of blanks alone brings begin up to end; the second loop then does nothing and the
    // result is empty.
    while (begin < end && is_blank(text[begin])) {
        ++begin;
    }
    while (end > begin && is_blank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

size_t input_utf8_fit(const char* text, size_t len, size_t max)
{
    // Text that fits is returned at its full length without looking at its bytes. Past this test
    // max < len, so text[max] below is readable.
    if (text == nullptr || len <= max) {
        return text == nullptr ? 0 : len;
    }
    // For "a\xC3\xA9" with max 2, text[2] is the continuation byte A9, so cut drops to 1. text[1]
    // is the lead byte C3, which ends the loop, and only "a" is kept.
    size_t cut = max;
    // Step back over continuation bytes (10xxxxxx): the cut then falls before the character they belong to.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return cut;
}

int input_host_name(const std::string& text, std::string* out, std::string* why)
{
    std::string name = input_trim(text);
    // One dot only: "example.net.." keeps a dot at its end and is refused below for its empty
    // label, while "." alone becomes empty.
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    if (name.empty()) {
        return refuse(why, "A name is needed.");
    }
    std::string textWhy;
    // Comes before anything that takes a C string or quotes the name in a message.
    if (input_plain_text(name, &textWhy) != 0) {
        return refuse(why,
                      "A name may hold only letters, digits, '-' and '_', in labels separated by dots. " + textWhy);
    }
    unsigned char ip[16];
    // Only IPv4 needs this test, since its text would pass as labels of digits. An IPv6 address
    // fails on its ':' in the label check.
    if (inet_pton(AF_INET, name.c_str(), ip) == 1) {
        return refuse(why, "'" + name + "' is an IP address, not a name.");
    }
    std::string stored;
    std::string last;
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty()) {
            return refuse(why, "A name may not hold an empty label (two dots in a row, or a dot first).");
        }
        // Converted before the checks below, so that the allowed characters and the 63 byte limit
        // apply to the label as it will be stored.
        if (has_non_ascii(label)) {
            std::string ace;
            if (label_to_ace(label, &ace, why) != 0) {
                return 4;
            }
            label = ace;
        }
        for (unsigned char c : label) {
            if (!is_label_char(c)) {
                const std::string what =
                    c < 0x20 || c == 0x7F ? std::string("A control character") : std::string("'") + char(c) + "'";
                return refuse(why, what + " cannot be part of a name: only letters, digits, '-' and '_' can, in "
                                          "labels separated by dots.");
            }
        }
        if (label.size() > kInputLabelMax) {
            return refuse(why, "Each label of a name (the parts between dots) may be at most 63 characters long.");
        }
        // start is 0 only for the first label, so each later one brings its own dot and the stored
        // name has none at its end.
        stored += start == 0 ? label : "." + label;
        last = label;
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    // No top-level domain is all digits, so such a name is a mistyped address (999.1.1.1), not a name.
    if (last.find_first_not_of("0123456789") == std::string::npos) {
        return refuse(why, "'" + name + "' looks like an IP address but is not a valid one.");
    }
    // Measured on the stored form: ACE conversion can make a name longer than it was typed.
    if (stored.size() > kInputHostMax) {
        return refuse(why, "A name may be at most 253 characters long (this one has " + std::to_string(stored.size()) +
                               ").");
    }
    *out = stored;
    return 0;
}

int input_ip_addr(const std::string& text, std::string* out, std::string* why)
{
    const std::string addr = input_trim(text);
    unsigned char ip[16];
    char canon[INET6_ADDRSTRLEN] = {};
    std::string textWhy;
    if (input_plain_text(addr, &textWhy) != 0) {
        // inet_pton would read only up to a NUL, so "10.0.0.1<NUL>junk" must not get that far
        return refuse(why, "This is not an IP address. " + textWhy);
    }
    // IPv4 is tried first, then IPv6; 16 bytes hold either. An empty text fits neither and is
    // refused.
    if (inet_pton(AF_INET, addr.c_str(), ip) == 1) {
        inet_ntop(AF_INET, ip, canon, sizeof(canon));
    } else if (inet_pton(AF_INET6, addr.c_str(), ip) == 1) {
        inet_ntop(AF_INET6, ip, canon, sizeof(canon));
    } else {
        return refuse(why, "'" + addr +
                               "' is not an IP address: it must be an IPv4 address such as 192.168.1.10 or an "
                               "IPv6 address such as fd00::10, without a port.");
    }
    *out = canon;
    return 0;
}

int input_dot_server(const std::string& text, std::string* out, std::string* why)
{
    const std::string server = input_trim(text);
    const char* form = " It must be an IP address, a host name, or an address and the name its certificate "
                       "carries, such as 192.0.2.53#dns.example.net (no port, no scheme).";
    if (server.empty()) {
        return refuse(why, "A server is needed.");
    }
    std::string textWhy;
    if (input_plain_text(server, &textWhy) != 0) {
        return refuse(why, "This is not a server. " + textWhy + form);
    }
    const size_t hash = server.find('#');
    std::string stored;
    std::string part;
    std::string partWhy;
    if (hash != std::string::npos) {
        if (input_ip_addr(server.substr(0, hash), &part, &partWhy) != 0) {
            return refuse(why, "'" + server.substr(0, hash) + "' before '#' is not an IP address." + form);
        }
        stored = part + "#";
        if (input_host_name(server.substr(hash + 1), &part, &partWhy) != 0) {
            return refuse(why, "The name after '#' is not usable: " + partWhy);
        }
        stored += part;
    } else if (input_ip_addr(server, &part, &partWhy) == 0 || input_host_name(server, &part, &partWhy) == 0) {
        stored = part;
    } else {
        return refuse(why, "'" + server + "' is not a server." + form);
    }
    // A separate limit for the joined text: a name may pass its own limit of 253 and still be too
    // long here.
    if (stored.size() > kInputServerMax) {
        return refuse(why, "A server may be at most 55 characters long (this one has " + std::to_string(stored.size()) +
                               ").");
    }
    *out = stored;
    return 0;
}

int input_rule_domain(const std::string& text, std::string* out, std::string* why)
{
    std::string name;
    if (input_host_name(text, &name, why) != 0) {
        return 4;
    }
    // Lowering byte by byte is enough because input_host_name leaves only ASCII in name.
    for (char& c : name) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    *out = name;
    return 0;
}

int db_rule_server_parse(const char* text, Cdb_rule_server* out)
{
    std::string why;
    // A null text counts as blank and gives 4. The reason is dropped, but rule_server_parse needs
    // somewhere to write it.
    return rule_server_parse(text == nullptr ? "" : text, out, &why);
}

std::string input_rule_server_text(const Cdb_rule_server& server)
{
    // Brackets are added only along with a port, which matches what parse_addr_port reads back.
    // Port 5353 on fd00::53 gives "[fd00::53]:5353", while the default port gives plain
    // "fd00::53".
    const bool v6 = strchr(server.addr, ':') != nullptr;
    const bool defaultPort = server.port == (server.tls ? kTlsPort : kPlainPort);
    std::string text = server.tls ? kTlsScheme : "";
    if (defaultPort) {
        text += server.addr;
    } else {
        text +=
            (v6 ? "[" + std::string(server.addr) + "]" : std::string(server.addr)) + ":" + std::to_string(server.port);
    }
    if (server.tlsName[0] != 0) {
        text += "#" + std::string(server.tlsName);
    }
    return text;
}

int input_rule_server(const std::string& text, std::string* out, std::string* why)
{
    Cdb_rule_server server;
    std::string reason;
    // The parser's 4 and 5 both become 4 here, the one refusal code of the input_ checks.
    if (rule_server_parse(text, &server, &reason) != 0) {
        return refuse(why, reason);
    }
    const std::string stored = input_rule_server_text(server);
    // Checked again because the name may have grown in ACE form: the two bytes of "ü" become the
    // seven of "xn--tda".
    if (stored.size() > kRuleServerMax) {
        return refuse(why, "A server may be at most 255 characters long.");
    }
    *out = stored;
    return 0;
}

int input_description(const std::string& text, std::string* out, std::string* why)
{
    std::string textWhy;
    // Nothing is trimmed, so blanks at the ends count towards the limit. An empty description
    // passes.
    if (input_plain_text(text, &textWhy) != 0) {
        return refuse(why, "A description is plain text on one line. " + textWhy);
    }
    // Counts bytes, not letters: 32 times "é" is 64 bytes and is refused.
    if (text.size() > kInputDescMax) {
        return refuse(why, "A description may be at most 63 bytes long (this one has " + std::to_string(text.size()) +
                               "; letters outside ASCII take two or more).");
    }
    *out = text;
    return 0;
}
