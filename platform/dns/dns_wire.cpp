// DNS wire codec: query parsing, the answers we build, the question sent upstream and the reading of its answer.
#include "dns_wire.h"

#include "dns_wire_hdr.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>

namespace {

constexpr int MAX_WIRE = 255;  // a wire name with its root label
constexpr int MAX_LABEL = 63;
constexpr int MAX_JUMPS = 64;  // compression pointers followed in one name
constexpr int OPT_LEN = 11;    // our OPT record: root owner, type, class, ttl, empty rdata
constexpr uint16_t TYPE_OPT = 41;
constexpr uint16_t TYPE_IXFR = 251;
constexpr uint16_t TYPE_AXFR = 252;
constexpr uint16_t TYPE_ANY = 255;
constexpr uint16_t CLASS_IN = 1;
constexpr uint8_t OPT_FLAG_DO = 0x80;  // in the first byte of the OPT record's flags

// Reads the name at *pos of msg. Pointers lead only backwards and never into the header, at most MAX_JUMPS
// of them; the expanded name keeps to 255 bytes and its labels to 63. wire (MAX_WIRE bytes) gets the
// uncompressed name. Returns its length and moves *pos past the name as it sits in the message, or -1.
int read_name(const uint8_t* msg, int len, int* pos, uint8_t* wire)
{
    int p = *pos;
    int end = -1;  // where the name ends in the message, fixed by the first pointer
    int wlen = 0;
    int jumps = 0;
    for (;;) {
        if (p >= len) {
            return -1;
        }
        const uint8_t b = msg[p];
        if (b == 0) {
            wire[wlen++] = 0;  // the checks below always leave room for the root label
            *pos = end < 0 ? p + 1 : end;
            return wlen;
        }
        if ((b & 0xC0) == 0xC0) {
            if (p + 1 >= len) {
                return -1;
            }
            const int target = ((b & 0x3F) << 8) | msg[p + 1];
            if (target < kDnsHdrSize || target >= p || ++jumps > MAX_JUMPS) {
                return -1;
            }
            if (end < 0) {
                end = p + 2;
            }
            p = target;
            continue;
        }
        if ((b & 0xC0) != 0) {  // the 0x40 and 0x80 label types are not in use
            return -1;
        }
        if (p + 1 + b > len || wlen + 1 + b + 1 > MAX_WIRE) {
            return -1;
        }
        std::memcpy(wire + wlen, msg + p, static_cast<size_t>(1 + b));
        wlen += 1 + b;
        p += 1 + b;
    }
}

// Presentation text of an uncompressed wire name into text (cap bytes with the NUL): "." and "\" in a label
// and every byte that is not printable ASCII (space included) escaped; the root is ".", so a name's text is
// never blank. 0, or -1 when it does not fit.
int wire_to_text(const uint8_t* wire, int wlen, char* text, int cap)
{
    int t = 0;
    int p = 0;
    while (p < wlen && wire[p] != 0) {
        const int n = wire[p++];
        if (p + n > wlen) {
            return -1;
        }
        if (t > 0) {
            if (t + 1 >= cap) {
                return -1;
            }
            text[t++] = '.';
        }
        for (int i = 0; i < n; i++) {
            const uint8_t c = wire[p++];
            if (c == '.' || c == '\\') {
                if (t + 2 >= cap) {
                    return -1;
                }
                text[t++] = '\\';
                text[t++] = static_cast<char>(c);
            } else if (c <= 0x20 || c >= 0x7f) {
                if (t + 4 >= cap) {
                    return -1;
                }
                text[t++] = '\\';
                text[t++] = static_cast<char>('0' + c / 100);
                text[t++] = static_cast<char>('0' + (c / 10) % 10);
                text[t++] = static_cast<char>('0' + c % 10);
            } else {
                if (t + 1 >= cap) {
                    return -1;
                }
                text[t++] = static_cast<char>(c);
            }
        }
    }
    if (t == 0) {
        if (cap < 2) {
            return -1;
        }
        text[t++] = '.';
    }
    text[t] = 0;
    return 0;
}

// True when msg holds exactly one question at the header's end equal to the query's, ignoring letter case.
bool same_question(const Cdns_query& query, const uint8_t* msg, int len)
{
    const int qlen = query.qwireLen;
    if (qlen < 5 || qlen > DNS_NAME_SIZE + 4 || len < kDnsHdrSize + qlen || DnsRd16(msg + kDnsOffQdCount) != 1) {
        return false;
    }
    return DnsWireEqualNoCase(msg + kDnsHdrSize, qlen - 4, query.qwire, qlen - 4) &&
           std::memcmp(msg + kDnsHdrSize + qlen - 4, query.qwire + qlen - 4, 4) == 0;
}

// Header of our answer to q with these counts; the rcode's low 4 bits go here, the rest into OPT.
void put_header(const Cdns_query& q, int rcode, uint16_t flagsExtra, int qd, int an, int ar, uint8_t* out)
{
    uint16_t flags = static_cast<uint16_t>(kDnsFlagQR | kDnsFlagRA | flagsExtra |
                                           ((q.opcode & kDnsOpcodeMask) << kDnsOpcodeShift) | (rcode & kDnsRcodeMask));
    if (q.rd) {
        flags |= kDnsFlagRD;
    }
    if (q.cd) {
        flags |= kDnsFlagCD;
    }
    DnsWr16(out + kDnsOffId, q.transId);
    DnsWr16(out + kDnsOffFlags, flags);
    DnsWr16(out + kDnsOffQdCount, static_cast<uint16_t>(qd));
    DnsWr16(out + kDnsOffAnCount, static_cast<uint16_t>(an));
    DnsWr16(out + kDnsOffNsCount, 0);
    DnsWr16(out + kDnsOffArCount, static_cast<uint16_t>(ar));
}

// Our OPT record: payload size, the upper bits of the rcode, version 0, the client's DO bit copied.
void put_opt(const Cdns_query& q, int rcode, uint8_t* out)
{
    out[0] = 0;
    DnsWr16(out + 1, TYPE_OPT);
    DnsWr16(out + 3, DNS_OUR_UDP_SIZE);
    out[5] = static_cast<uint8_t>((rcode >> 4) & 0xFF);
    out[6] = 0;
    out[7] = q.dnssecOk ? OPT_FLAG_DO : 0;
    out[8] = 0;
    DnsWr16(out + 9, 0);
}

// Skips one resource record at *pos; its owner goes to wire (length *wlen) and *fixed is where its type,
// class, ttl and rdata length sit. -1 when it leaves the message.
int skip_rr(const uint8_t* msg, int len, int* pos, uint8_t* wire, int* wlen, int* fixed)
{
    *wlen = read_name(msg, len, pos, wire);
    if (*wlen < 0 || *pos + 10 > len) {
        return -1;
    }
    const int rdlen = DnsRd16(msg + *pos + 8);
    if (*pos + 10 + rdlen > len) {
        return -1;
    }
    *fixed = *pos;
    *pos += 10 + rdlen;
    return 0;
}

}  // namespace

int DnsParseQuery(const uint8_t* data, int len, Cdns_query* query)
{
    if (query == nullptr) {
        return DNS_PARSE_DROP;
    }
    query->init();
    if (data == nullptr || len < kDnsHdrSize) {
        return DNS_PARSE_DROP;
    }
    const uint16_t flags = DnsRd16(data + kDnsOffFlags);
    query->transId = DnsRd16(data + kDnsOffId);
    if ((flags & kDnsFlagQR) != 0) {
        return DNS_PARSE_DROP;
    }
    query->opcode = static_cast<uint8_t>(DnsOpcode(flags));
    query->rd = (flags & kDnsFlagRD) ? 1 : 0;
    query->cd = (flags & kDnsFlagCD) ? 1 : 0;
    query->ad = (flags & kDnsFlagAD) ? 1 : 0;
    const int qd = DnsRd16(data + kDnsOffQdCount);
    const int an = DnsRd16(data + kDnsOffAnCount);
    const int ns = DnsRd16(data + kDnsOffNsCount);
    const int ar = DnsRd16(data + kDnsOffArCount);

    bool notimp = query->opcode != 0;
    bool formerr = qd != 1 || an != 0 || ns != 0;  // one question, and a query carries no answer or authority
    bool broken = false;                           // the records cannot be read any further
    bool badvers = false;
    bool refused = false;
    int pos = kDnsHdrSize;
    uint8_t wire[MAX_WIRE];
    for (int i = 0; i < qd && !broken; i++) {
        const int wlen = read_name(data, len, &pos, wire);
        if (wlen < 0 || pos + 4 > len) {
            broken = true;
            break;
        }
        if (i == 0) {
            std::memcpy(query->qwire, wire, static_cast<size_t>(wlen));
            std::memcpy(query->qwire + wlen, data + pos, 4);
            query->qwireLen = static_cast<uint16_t>(wlen + 4);
            query->type = DnsRd16(data + pos);
            query->qclass = DnsRd16(data + pos + 2);
            if (wire_to_text(wire, wlen, query->name, DNS_NAME_SIZE) != 0) {
                query->name[0] = 0;  // its escaped text exceeds the field: never cut a name into another one
                query->nameTooLong = 1;
                refused = true;
            }
            if (query->type == TYPE_OPT) {
                formerr = true;  // a pseudo-record is no question
            }
            if (query->qclass != CLASS_IN || query->type == TYPE_AXFR || query->type == TYPE_IXFR) {
                // only class IN is served, and zone transfers are not, by a forwarder and never over UDP
                refused = true;
            }
        }
        pos += 4;
    }
    // The other sections are read as long as they can be, so that even a FORMERR answer knows about OPT.
    for (int i = 0; i < an + ns + ar && !broken; i++) {
        int wlen = 0;
        int fixed = 0;
        if (skip_rr(data, len, &pos, wire, &wlen, &fixed) != 0) {
            broken = true;
            break;
        }
        if (i < an + ns || DnsRd16(data + fixed) != TYPE_OPT) {
            continue;  // additional records other than OPT (TSIG, ...) are ignored
        }
        if (query->hasOpt || wlen != 1) {
            formerr = true;  // a second OPT, or one not owned by the root
            continue;
        }
        query->hasOpt = 1;
        query->udpSize = DnsRd16(data + fixed + 2);
        query->dnssecOk = (data[fixed + 6] & OPT_FLAG_DO) ? 1 : 0;
        if (data[fixed + 5] != 0) {
            badvers = true;
        }
        int o = fixed + 10;  // the options must tile the rdata exactly
        while (o < pos) {
            if (o + 4 > pos) {
                formerr = true;
                break;
            }
            o += 4 + DnsRd16(data + o + 2);
            if (o > pos) {
                formerr = true;
                break;
            }
        }
    }
    if (broken || pos != len) {
        formerr = true;  // a record leaves the datagram, or bytes follow the last counted record
    }
    if (notimp) {
        return DNS_PARSE_NOTIMP;
    }
    if (formerr) {
        return DNS_PARSE_FORMERR;
    }
    if (badvers) {
        return DNS_PARSE_BADVERS;
    }
    if (refused) {
        return DNS_PARSE_REFUSED;
    }
    return DNS_PARSE_OK;
}

int DnsBuildError(const Cdns_query& query, int rcode, uint8_t* out, int cap)
{
    const int qlen = query.qwireLen;
    const int need = kDnsHdrSize + qlen + (query.hasOpt ? OPT_LEN : 0);
    if (out == nullptr || cap < need || qlen > DNS_NAME_SIZE + 4) {
        return -1;
    }
    if (rcode > 15 && !query.hasOpt) {
        rcode = DNS_RCODE_SERVFAIL;  // an extended rcode needs OPT to be said
    }
    put_header(query, rcode, 0, qlen > 0 ? 1 : 0, 0, query.hasOpt, out);
    std::memcpy(out + kDnsHdrSize, query.qwire, static_cast<size_t>(qlen));
    if (query.hasOpt) {
        put_opt(query, rcode, out + kDnsHdrSize + qlen);
    }
    return need;
}

int DnsSpecialName(const Cdns_query& query)
{
    const int wlen = query.qwireLen - 4;  // the name without type and class
    if (wlen < 1 || query.qwireLen > DNS_NAME_SIZE + 4) {
        return DNS_SPECIAL_NONE;
    }
    int last = -1;
    for (int pos = 0; pos < wlen && query.qwire[pos] != 0; pos += 1 + query.qwire[pos]) {
        last = pos;
    }
    if (last < 0) {
        return DNS_SPECIAL_NONE;  // the root
    }
    // The last label with the root's zero byte after it, in wire form.
    static const struct
    {
        const char* wire;
        int len;
        int kind;
    } special[] = {{"\x09localhost", 11, DNS_SPECIAL_LOCALHOST}, {"\x07invalid", 9, DNS_SPECIAL_INVALID}};
    for (const auto& s : special) {
        if (wlen - last == s.len &&
            DnsWireEqualNoCase(query.qwire + last, s.len, reinterpret_cast<const uint8_t*>(s.wire), s.len)) {
            return s.kind;
        }
    }
    return DNS_SPECIAL_NONE;
}

int DnsBuildServfail(const Cdns_query& query, uint8_t* out, int cap)
{
    return DnsBuildError(query, DNS_RCODE_SERVFAIL, out, cap);
}

int DnsBuildAnswer(const Cdns_query& query, const char* addr, uint32_t ttl, uint8_t* out, int cap)
{
    uint8_t ip[16];
    int iplen = 0;
    if (addr != nullptr && inet_pton(AF_INET, addr, ip) == 1) {
        iplen = 4;
    } else if (addr != nullptr && inet_pton(AF_INET6, addr, ip) == 1) {
        iplen = 16;
    }
    const int qlen = query.qwireLen;
    if (iplen == 0 || qlen < 5 || qlen > DNS_NAME_SIZE + 4) {
        return DnsBuildError(query, DNS_RCODE_SERVFAIL, out, cap);
    }
    const bool give = (iplen == 4 && (query.type == DNS_TYPE_A || query.type == TYPE_ANY)) ||
                      (iplen == 16 && (query.type == DNS_TYPE_AAAA || query.type == TYPE_ANY));
    const int rrLen = give ? 12 + iplen : 0;
    const int need = kDnsHdrSize + qlen + rrLen + (query.hasOpt ? OPT_LEN : 0);
    if (out == nullptr || cap < need) {
        return -1;
    }
    put_header(query, DNS_RCODE_NOERROR, 0, 1, give ? 1 : 0, query.hasOpt, out);
    std::memcpy(out + kDnsHdrSize, query.qwire, static_cast<size_t>(qlen));
    uint8_t* p = out + kDnsHdrSize + qlen;
    if (give) {
        DnsWr16(p, 0xC000 | kDnsHdrSize);  // the owner is the question's name, which always sits right after the header
        DnsWr16(p + 2, iplen == 4 ? DNS_TYPE_A : DNS_TYPE_AAAA);
        DnsWr16(p + 4, CLASS_IN);
        DnsWr32(p + 6, ttl > 0x7FFFFFFFu ? 0x7FFFFFFFu : ttl);  // TTLs are 31 bits
        DnsWr16(p + 10, static_cast<uint16_t>(iplen));
        std::memcpy(p + 12, ip, static_cast<size_t>(iplen));
        p += rrLen;
    }
    if (query.hasOpt) {
        put_opt(query, 0, p);
    }
    return need;
}

bool DnsAnswerCarriesAddr(const char* addr, uint16_t type)
{
    uint8_t ip[16];
    if (addr == nullptr) {
        return false;
    }
    if (inet_pton(AF_INET, addr, ip) == 1) {
        return type == DNS_TYPE_A || type == TYPE_ANY;
    }
    return inet_pton(AF_INET6, addr, ip) == 1 && (type == DNS_TYPE_AAAA || type == TYPE_ANY);
}

int DnsBuildTruncated(const Cdns_query& query, const uint8_t* answer, int answerLen, uint8_t* out, int cap)
{
    const int qlen = query.qwireLen;
    const int need = kDnsHdrSize + qlen + (query.hasOpt ? OPT_LEN : 0);
    if (out == nullptr || cap < need || qlen > DNS_NAME_SIZE + 4) {
        return -1;
    }
    int rcode = DNS_RCODE_NOERROR;
    if (answer != nullptr && answerLen >= 4) {
        rcode = DnsRcode(DnsRd16(answer + kDnsOffFlags));
    }
    put_header(query, rcode, kDnsFlagTC, qlen > 0 ? 1 : 0, 0, query.hasOpt, out);
    if (answer != nullptr && answerLen >= 4) {
        // AA of the answer is kept, and AD for a client that asks for it.
        const uint16_t kept = query.ad || query.dnssecOk ? static_cast<uint16_t>(kDnsFlagAA | kDnsFlagAD) : kDnsFlagAA;
        const auto flags = static_cast<uint16_t>(DnsRd16(out + kDnsOffFlags) | (DnsRd16(answer + kDnsOffFlags) & kept));
        DnsWr16(out + kDnsOffFlags, flags);
    }
    std::memcpy(out + kDnsHdrSize, query.qwire, static_cast<size_t>(qlen));
    if (query.hasOpt) {
        put_opt(query, 0, out + kDnsHdrSize + qlen);
    }
    return need;
}

int DnsClientUdpLimit(const Cdns_query& query)
{
    if (query.overTcp) {
        return 65535;  // a TCP message is never cut
    }
    if (query.hasOpt && query.udpSize > 512) {
        return query.udpSize;
    }
    return 512;
}

void DnsChangeTransID(uint8_t* raw, uint16_t id)
{
    if (raw != nullptr) {
        DnsWr16(raw + kDnsOffId, id);
    }
}

uint8_t DnsAskFlags(const Cdns_query& query)
{
    return static_cast<uint8_t>((query.dnssecOk ? DNS_ASK_DO : 0) | (query.cd ? DNS_ASK_CD : 0));
}

int DnsBuildQuestion(uint16_t id, const char* name, uint16_t type, uint8_t* out, int cap, uint8_t askFlags)
{
    uint8_t wire[MAX_WIRE];
    const int wlen = DnsTextToWireName(name, wire, MAX_WIRE);
    const bool padded = (askFlags & DNS_ASK_NO_PAD) == 0;
    const int bare = kDnsHdrSize + wlen + 4 + OPT_LEN + (padded ? 4 : 0);  // up to the padding option's header
    const int pad = padded ? (DNS_PAD_BLOCK - bare % DNS_PAD_BLOCK) % DNS_PAD_BLOCK : 0;
    if (wlen < 0 || out == nullptr || cap < bare + pad) {
        return -1;
    }
    std::memset(out, 0, static_cast<size_t>(bare) + static_cast<size_t>(pad));  // the padding is zeros
    DnsWr16(out + kDnsOffId, id);
    DnsWr16(out + kDnsOffFlags,
            static_cast<uint16_t>(kDnsFlagRD | kDnsFlagAD | ((askFlags & DNS_ASK_CD) ? kDnsFlagCD : 0)));
    DnsWr16(out + kDnsOffQdCount, 1);
    DnsWr16(out + kDnsOffArCount, 1);
    uint8_t* p = out + kDnsHdrSize;
    std::memcpy(p, wire, static_cast<size_t>(wlen));
    p += wlen;
    DnsWr16(p, type);
    DnsWr16(p + 2, CLASS_IN);
    p += 4;
    DnsWr16(p + 1, TYPE_OPT);  // the owner is the root, already 0
    DnsWr16(p + 3, DNS_OUR_UDP_SIZE);
    p[7] = (askFlags & DNS_ASK_DO) ? OPT_FLAG_DO : 0;
    if (padded) {
        DnsWr16(p + 9, static_cast<uint16_t>(4 + pad));
        DnsWr16(p + OPT_LEN, DNS_OPT_PADDING);
        DnsWr16(p + OPT_LEN + 2, static_cast<uint16_t>(pad));
    }
    return bare + pad;
}

namespace {

// Moves *pos past qd questions (name, type, class); wire is scratch of MAX_WIRE bytes. false when one leaves the
// first len bytes of msg.
bool skip_questions(const uint8_t* msg, int len, int qd, int* pos, uint8_t* wire)
{
    for (int i = 0; i < qd; i++) {
        if (read_name(msg, len, pos, wire) < 0 || *pos + 4 > len) {
            return false;
        }
        *pos += 4;
    }
    return true;
}

// True when qd questions and then count records all lie inside the first len bytes of msg.
bool records_fit(const uint8_t* msg, int len, int qd, int count)
{
    uint8_t wire[MAX_WIRE];
    int pos = kDnsHdrSize;
    if (!skip_questions(msg, len, qd, &pos, wire)) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        int wlen = 0;
        int fixed = 0;
        if (skip_rr(msg, len, &pos, wire, &wlen, &fixed) != 0) {
            return false;
        }
    }
    return true;
}

// Where an answer's OPT record sits and what of it we keep.
struct Copt_scan
{
    int cut = 0;       // where the OPT starts (or the last record ends when there is none): what goes on
    int arBefore = 0;  // additional records before it
    uint8_t extRcode = 0;
    int rdAt = 0;  // its options
    int rdEnd = 0;
    int edeLen = 0;  // bytes of its whole EDE options
};

// Walks msg up to its first OPT record. false when a record leaves the message, or when a name before the cut
// runs on (by a pointer back) into the bytes cut off.
bool scan_opt(const uint8_t* msg, int len, Copt_scan* s)
{
    const int qd = DnsRd16(msg + kDnsOffQdCount);
    const int an = DnsRd16(msg + kDnsOffAnCount);
    const int ns = DnsRd16(msg + kDnsOffNsCount);
    const int ar = DnsRd16(msg + kDnsOffArCount);
    uint8_t wire[MAX_WIRE];
    int pos = kDnsHdrSize;
    if (!skip_questions(msg, len, qd, &pos, wire)) {
        return false;
    }
    s->cut = -1;
    for (int i = 0; i < an + ns + ar && s->cut < 0; i++) {
        const int at = pos;
        int wlen = 0;
        int fixed = 0;
        if (skip_rr(msg, len, &pos, wire, &wlen, &fixed) != 0) {
            return false;
        }
        if (i < an + ns) {
            continue;
        }
        if (DnsRd16(msg + fixed) == TYPE_OPT) {
            s->cut = at;
            s->extRcode = msg[fixed + 4];
            s->rdAt = fixed + 10;
            s->rdEnd = pos;
        } else {
            s->arBefore++;
        }
    }
    if (s->cut < 0) {
        s->cut = pos;  // bytes after the last record go too
    }
    for (int o = s->rdAt; o + 4 <= s->rdEnd;) {  // whole options only; a cut one ends the list
        const int olen = DnsRd16(msg + o + 2);
        if (o + 4 + olen > s->rdEnd) {
            break;
        }
        s->edeLen += DnsRd16(msg + o) == DNS_OPT_EDE ? 4 + olen : 0;
        o += 4 + olen;
    }
    return s->cut == len || records_fit(msg, s->cut, qd, an + ns + s->arBefore);
}

// Our OPT at p: payload 1232, the scanned extended rcode, DO when dnssecOk, and the scanned EDE options while
// they fit in cap bytes. Returns its length.
int put_our_opt(const uint8_t* msg, const Copt_scan& s, bool dnssecOk, uint8_t* p, int cap)
{
    p[0] = 0;
    DnsWr16(p + 1, TYPE_OPT);
    DnsWr16(p + 3, DNS_OUR_UDP_SIZE);
    p[5] = s.extRcode;
    p[6] = 0;
    p[7] = dnssecOk ? OPT_FLAG_DO : 0;
    p[8] = 0;
    int n = OPT_LEN;
    for (int o = s.rdAt; o + 4 <= s.rdEnd;) {
        const int olen = DnsRd16(msg + o + 2);
        if (o + 4 + olen > s.rdEnd) {
            break;
        }
        if (DnsRd16(msg + o) == DNS_OPT_EDE && n + 4 + olen <= cap) {
            std::memmove(p + n, msg + o, 4 + static_cast<size_t>(olen));
            n += 4 + olen;
        }
        o += 4 + olen;
    }
    DnsWr16(p + 9, static_cast<uint16_t>(n - OPT_LEN));
    return n;
}

}  // namespace

int DnsStoreAnswer(const uint8_t* msg, int len, uint8_t* out, int cap)
{
    Copt_scan s;
    if (msg == nullptr || out == nullptr || len < kDnsHdrSize || !scan_opt(msg, len, &s)) {
        return -1;
    }
    const bool put = s.extRcode != 0 || s.edeLen > 0;
    const int need = s.cut + (put ? OPT_LEN + s.edeLen : 0);
    if (cap < need) {
        return -1;
    }
    // In place every byte is read before it is written over: our OPT is never longer than theirs and starts
    // where theirs did, and each EDE moves only forward in the message.
    std::memmove(out, msg, static_cast<size_t>(s.cut));
    DnsWr16(out + kDnsOffArCount, static_cast<uint16_t>(s.arBefore + (put ? 1 : 0)));
    if (put) {
        put_our_opt(msg, s, false, out + s.cut, OPT_LEN + s.edeLen);
    }
    return need;
}

int DnsMakeStale(const uint8_t* msg, int len, uint32_t ttl, uint16_t ede, uint8_t* out, int cap)
{
    Copt_scan s;
    if (msg == nullptr || out == nullptr || len < kDnsHdrSize || !scan_opt(msg, len, &s)) {
        return -1;
    }
    constexpr int edeOptLen = 6;  // code, length and the 16-bit info code
    if (cap < s.cut + OPT_LEN + s.edeLen + edeOptLen) {
        return -1;
    }
    std::memcpy(out, msg, static_cast<size_t>(s.cut));
    // The records are walked in the message as it came and their TTLs written in the copy, so a name that points
    // into a TTL (only a hostile server writes one) cannot change the walk.
    const int qd = DnsRd16(msg + kDnsOffQdCount);
    const int records = DnsRd16(msg + kDnsOffAnCount) + DnsRd16(msg + kDnsOffNsCount) + s.arBefore;
    uint8_t wire[MAX_WIRE];
    int pos = kDnsHdrSize;
    if (!skip_questions(msg, s.cut, qd, &pos, wire)) {
        return -1;
    }
    const uint32_t ttl31 = ttl > 0x7FFFFFFFu ? 0x7FFFFFFFu : ttl;  // TTLs are 31 bits
    for (int i = 0; i < records; i++) {
        int wlen = 0;
        int fixed = 0;
        if (skip_rr(msg, s.cut, &pos, wire, &wlen, &fixed) != 0) {
            return -1;
        }
        DnsWr32(out + fixed + 4, ttl31);
    }
    if (!records_fit(out, s.cut, qd, records)) {
        // A name pointing into a rewritten TTL now reads differently (as the server could have sent it), and
        // here so that the message no longer walks: refused, as a cut message is.
        return -1;
    }
    DnsWr16(out + kDnsOffArCount, static_cast<uint16_t>(s.arBefore + 1));
    uint8_t* opt = out + s.cut;
    int n = put_our_opt(msg, s, false, opt, OPT_LEN + s.edeLen);
    DnsWr16(opt + n, DNS_OPT_EDE);
    DnsWr16(opt + n + 2, 2);
    DnsWr16(opt + n + 4, ede);
    n += edeOptLen;
    DnsWr16(opt + 9, static_cast<uint16_t>(n - OPT_LEN));
    return s.cut + n;
}

int DnsShapeRaw(const Cdns_query& query, const uint8_t* data, int length, Cdns_raw_shape* out)
{
    if (data == nullptr || length < kDnsHdrSize || out == nullptr) {
        return 4;
    }
    std::memcpy(out->hdr, data, kDnsHdrSize);
    DnsWr16(out->hdr + kDnsOffId, query.transId);
    uint16_t flags = DnsRd16(data + kDnsOffFlags);
    flags = static_cast<uint16_t>(query.rd ? (flags | kDnsFlagRD) : (flags & ~kDnsFlagRD));
    if (!query.ad && !query.dnssecOk) {
        flags = static_cast<uint16_t>(flags & ~kDnsFlagAD);  // AD only for a client that says it understands it
    }
    out->optLen = 0;
    int end = length;
    Copt_scan s;
    if (scan_opt(data, length, &s)) {
        // A message that cannot be walked goes on as it is; one that can gets the client's EDNS.
        end = s.cut;
        if (query.hasOpt) {
            out->optLen = put_our_opt(data, s, query.dnssecOk != 0, out->opt, static_cast<int>(sizeof(out->opt)));
        } else if (s.extRcode != 0) {
            flags = static_cast<uint16_t>((flags & ~kDnsRcodeMask) | DNS_RCODE_SERVFAIL);  // not to be said without OPT
        }
        DnsWr16(out->hdr + kDnsOffArCount, static_cast<uint16_t>(s.arBefore + (query.hasOpt ? 1 : 0)));
    }
    DnsWr16(out->hdr + kDnsOffFlags, flags);
    out->question = nullptr;
    out->questionLen = 0;
    int rest = kDnsHdrSize;
    if (same_question(query, data, end)) {
        out->question = query.qwire;
        out->questionLen = query.qwireLen;
        rest += query.qwireLen;
    }
    out->rest = end > rest ? data + rest : nullptr;
    out->restLen = end - rest;
    out->total = kDnsHdrSize + out->questionLen + out->restLen + out->optLen;
    return 0;
}

int DnsReadAnswer(const uint8_t* msg, int len, uint16_t id, const char* name, uint16_t type, int* rcode,
                  char addr[DNS_ADDR_SIZE], uint32_t* ttl)
{
    if (addr != nullptr) {
        addr[0] = 0;
    }
    if (ttl != nullptr) {
        *ttl = 0;
    }
    if (msg == nullptr || len < kDnsHdrSize || rcode == nullptr || addr == nullptr || ttl == nullptr) {
        return DNS_ANSWER_OTHER;
    }
    uint8_t asked[MAX_WIRE];
    const int askedLen = DnsTextToWireName(name, asked, MAX_WIRE);
    if (askedLen < 0) {
        return DNS_ANSWER_OTHER;
    }
    const uint16_t flags = DnsRd16(msg + kDnsOffFlags);
    if (DnsRd16(msg + kDnsOffId) != id || (flags & kDnsFlagQR) == 0 || DnsOpcode(flags) != 0 ||
        DnsRd16(msg + kDnsOffQdCount) != 1) {
        return DNS_ANSWER_OTHER;
    }
    const int an = DnsRd16(msg + kDnsOffAnCount);
    const int total = an + DnsRd16(msg + kDnsOffNsCount) + DnsRd16(msg + kDnsOffArCount);
    uint8_t wire[MAX_WIRE];
    int pos = kDnsHdrSize;
    int wlen = read_name(msg, len, &pos, wire);
    if (wlen < 0 || pos + 4 > len || !DnsWireEqualNoCase(wire, wlen, asked, askedLen) || DnsRd16(msg + pos) != type ||
        DnsRd16(msg + pos + 2) != CLASS_IN) {
        return DNS_ANSWER_OTHER;
    }
    pos += 4;
    int addrAt = -1;  // rdata of the one answer record when it is an address of the asked type for the asked name
    uint32_t rrTtl = 0;
    for (int i = 0; i < total; i++) {
        int fixed = 0;
        if (skip_rr(msg, len, &pos, wire, &wlen, &fixed) != 0) {
            return DNS_ANSWER_BROKEN;  // every record must lie inside the message, or none of it is trusted
        }
        if (i != 0 || an != 1) {
            continue;
        }
        const uint16_t rtype = DnsRd16(msg + fixed);
        const int rdlen = DnsRd16(msg + fixed + 8);
        if (rtype == type && DnsRd16(msg + fixed + 2) == CLASS_IN && DnsWireEqualNoCase(wire, wlen, asked, askedLen) &&
            ((type == DNS_TYPE_A && rdlen == 4) || (type == DNS_TYPE_AAAA && rdlen == 16))) {
            addrAt = fixed + 10;
            rrTtl = DnsRd32(msg + fixed + 4);
        }
    }
    *rcode = DnsRcode(flags);
    if (*rcode == DNS_RCODE_NOERROR && (flags & kDnsFlagTC) == 0 && addrAt >= 0) {
        if (inet_ntop(type == DNS_TYPE_A ? AF_INET : AF_INET6, msg + addrAt, addr, DNS_ADDR_SIZE) == nullptr) {
            addr[0] = 0;
            return 0;
        }
        *ttl = (rrTtl & 0x80000000u) ? 0 : rrTtl;  // a TTL with the top bit set counts as 0
    }
    return 0;
}

int DnsTextToWireName(const char* text, uint8_t* out, int cap)
{
    if (text == nullptr || out == nullptr) {
        return -1;
    }
    uint8_t buf[MAX_WIRE];
    int wlen = 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    if (s[0] == '.' && s[1] == 0) {
        s++;  // the root written as "."
    }
    while (*s != 0) {
        const int lenPos = wlen++;
        int n = 0;
        while (*s != 0 && *s != '.') {
            int c = *s++;
            if (c == '\\') {
                if (*s >= '0' && *s <= '9') {
                    if (s[1] < '0' || s[1] > '9' || s[2] < '0' || s[2] > '9') {
                        return -1;
                    }
                    c = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
                    if (c > 255) {
                        return -1;
                    }
                    s += 3;
                } else if (*s == 0) {
                    return -1;
                } else {
                    c = *s++;
                }
            }
            if (n >= MAX_LABEL || wlen + 1 >= MAX_WIRE) {  // room for the root label stays
                return -1;
            }
            buf[wlen++] = static_cast<uint8_t>(c);
            n++;
        }
        if (n == 0) {
            return -1;  // an empty label
        }
        buf[lenPos] = static_cast<uint8_t>(n);
        if (*s == '.') {
            s++;  // a final dot ends the loop here
        }
    }
    buf[wlen++] = 0;
    if (wlen > cap) {
        return -1;
    }
    std::memcpy(out, buf, static_cast<size_t>(wlen));
    return wlen;
}
