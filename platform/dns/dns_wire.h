// DNS wire codec (RFC 1035, RFC 6891): query parsing, the answers we build, the question we send upstream and
// the reading of upstream answers. Every read is bounds-checked; compression pointers are followed only
// backwards and a bounded number of times; names obey the 63/255 limits.
#pragma once

#include "dns_types.h"

#include <cstdint>

// Outcome of DnsParseQuery.
enum Edns_parse : int
{
    DNS_PARSE_OK = 0,       // a well-formed standard query: QR clear, opcode QUERY, one question of class IN
    DNS_PARSE_DROP = 1,     // shorter than a header, or a response: no answer at all
    DNS_PARSE_FORMERR = 2,  // readable header but malformed: answer FORMERR
    DNS_PARSE_NOTIMP = 3,   // another opcode: answer NOTIMP
    DNS_PARSE_REFUSED = 4,  // class not IN, a zone transfer, or a name too long for the text field: REFUSED
    DNS_PARSE_BADVERS = 5,  // an OPT record of an EDNS version other than 0: answer BADVERS
};

// Parses one datagram. On DNS_PARSE_OK the whole query is filled; otherwise as much of it as could be read
// (always transId, rd and, where readable, the question and OPT) so that an error answer can be built.
// FORMERR also for a query with answer or authority records, bytes after its last record, a second OPT, an OPT
// not owned by the root or with options that do not fill its data exactly, or OPT asked as the question's type;
// other additional records (TSIG, ...) are ignored. The opcode decides before everything else.
int DnsParseQuery(const uint8_t* data, int len, Cdns_query* query);

// NOERROR answer echoing the question as received, RD copied, RA set: one A record when the type is A (or ANY)
// and addr is an IPv4 literal, one AAAA when AAAA (or ANY) and an IPv6 literal, else no record (NODATA). An addr
// that is no IP literal gives SERVFAIL. An OPT record is added when the query had one. Returns the length, or -1
// when cap is too small.
int DnsBuildAnswer(const Cdns_query& query, const char* addr, uint32_t ttl, uint8_t* out, int cap);

// Names every resolver answers itself, whatever any server says (RFC 6761): "localhost" and the names below it
// are the loopback addresses, and no name below "invalid" exists.
enum Edns_special : int
{
    DNS_SPECIAL_NONE = 0,
    DNS_SPECIAL_LOCALHOST = 1,  // the last label is "localhost", in any letter case
    DNS_SPECIAL_INVALID = 2,    // the last label is "invalid", in any letter case
};
// Reads the question's last label from its wire form (so an escaped dot inside a label is no label boundary).
int DnsSpecialName(const Cdns_query& query);

// Whether DnsBuildAnswer gives addr as a record to a question of this type (rather than NODATA or SERVFAIL).
bool DnsAnswerCarriesAddr(const char* addr, uint16_t type);

// An answer with this rcode, the query's id, RD and (when it was readable) its question, plus OPT when the query
// had one. Returns the length, or -1.
int DnsBuildError(const Cdns_query& query, int rcode, uint8_t* out, int cap);

// The SERVFAIL that a question gets when no upstream answer can come (every server failed, its time ran out, no
// slot or no server to carry it): the query's id, RD, its question as it was asked and OPT when it had one, no
// records. Every such answer is built here, so they all carry EDNS alike. Returns the length, or -1.
int DnsBuildServfail(const Cdns_query& query, uint8_t* out, int cap);

// Header and question only, with TC set: for an answer longer than the client may receive. Returns the length.
int DnsBuildTruncated(const Cdns_query& query, const uint8_t* answer, int answerLen, uint8_t* out, int cap);

// The largest answer the client accepts over UDP: 512, or its EDNS payload size when it sent OPT (at least 512);
// 65535 for a query that came over TCP.
int DnsClientUdpLimit(const Cdns_query& query);

// A stored or forwarded answer as it goes out to the client who asked query, in pieces that point into the
// answer or the query (only the header and our OPT are copied): the header with the client's id, RD as it asked
// and AD only when it set AD or DO; then the question as the client asked it when the answer's one question is
// the same ignoring letter case (a client that varies the case of its names checks the echo, and a cached answer
// may come from another case), else the answer's own; then the records up to the answer's OPT (the additional
// records after that OPT left out); then, exactly when the client's query had OPT, ours: payload 1232, its DO
// echoed, the answer's extended rcode and Extended DNS Error options kept. An extended rcode that a client
// without EDNS cannot be told becomes SERVFAIL. An answer whose records cannot be walked goes on as it is but for
// the header's id and flags.
constexpr int DNS_SHAPE_OPT_MAX = 11 + 300;  // our OPT with the EDE options that fit; later ones are left out
struct Cdns_raw_shape
{
    uint8_t hdr[12];
    const uint8_t* question;  // null when questionLen is 0
    int questionLen;
    const uint8_t* rest;  // null when restLen is 0
    int restLen;
    uint8_t opt[DNS_SHAPE_OPT_MAX];
    int optLen;  // 0: no OPT goes out
    int total;   // the pieces' lengths added up: at most length + DNS_SHAPE_OPT_MAX
};

// Fills *out for an answer of length bytes. 0, or 4 when data is null or shorter than a header.
int DnsShapeRaw(const Cdns_query& query, const uint8_t* data, int length, Cdns_raw_shape* out);

// Writes id as the transaction id of the message held in an 800-byte buffer.
void DnsChangeTransID(uint8_t* raw, uint16_t id);

// What a question sent upstream asks for beyond the data itself, copied from the client's query.
constexpr uint8_t DNS_ASK_DO = 0x01;         // DNSSEC OK: the signatures and denials too
constexpr uint8_t DNS_ASK_CD = 0x02;         // checking disabled: the data even of a zone the upstream finds bogus
constexpr uint8_t DNS_ASK_NO_PAD = 0x04;     // a question sent in clear: no Padding option, which hides nothing there
constexpr int DNS_PAD_BLOCK = 128;           // questions upstream are padded to a multiple of this many bytes
constexpr int DNS_QUESTION_MAX = 384;        // the longest padded question: a 255-byte name fills three blocks
constexpr uint16_t DNS_OUR_UDP_SIZE = 1232;  // the payload we state in every OPT, small enough never to fragment
constexpr uint16_t DNS_OPT_EDE = 15;         // Extended DNS Error option (RFC 8914)
constexpr uint16_t DNS_OPT_PADDING = 12;     // Padding option (RFC 7830)

// The DNS_ASK_ flags of a client's query.
uint8_t DnsAskFlags(const Cdns_query& query);

// The question we send upstream: id, RD and AD set (so the upstream says whether the data validated), one
// question (name from presentation text, the full 16-bit type, class IN), and one OPT record: payload 1232,
// DO and CD as askFlags say, and the Padding option filling the message to a multiple of DNS_PAD_BLOCK bytes, so
// that the length of the TLS record tells nothing of the name (none with DNS_ASK_NO_PAD). Returns the length, or -1 for
// a name that cannot be encoded or too small a cap (DNS_QUESTION_MAX always suffices).
int DnsBuildQuestion(uint16_t id, const char* name, uint16_t type, uint8_t* out, int cap, uint8_t askFlags = 0);

// The form in which an upstream answer is kept and passed on: the upstream's OPT record is removed with its
// size, DO, cookies and padding, and so are the additional records after it (additional data may always be
// left out); when that OPT carried an extended rcode or Extended DNS Error options, a bare OPT of ours with just
// those takes its place, so the reason for a failure still reaches the clients that speak EDNS. Returns the
// length written to out (never more than len), or -1 for a message whose records leave it or too small a cap.
int DnsStoreAnswer(const uint8_t* msg, int len, uint8_t* out, int cap);

// An answer kept in the form above made into one that stands in for an upstream that cannot answer (a stale
// answer): every record's TTL set to ttl, and an Extended DNS Error option with info code ede added to the OPT
// after those it had (a bare OPT of ours when it had none); DnsShapeRaw then gives that OPT only to a client that
// sent one. msg and out must not overlap. Returns the length written to out, or -1 for a message whose records
// leave it or too small a cap (len + DNS_STALE_EXTRA always suffices).
constexpr uint16_t DNS_EDE_STALE_ANSWER = 3;  // info code of RFC 8914
constexpr int DNS_STALE_EXTRA = 11 + 6;       // a bare OPT and one EDE option without text
int DnsMakeStale(const uint8_t* msg, int len, uint32_t ttl, uint16_t ede, uint8_t* out, int cap);

// Reads an upstream answer to the question (id, name, type) we sent. Returns 0 when it is an answer to exactly
// that question (QR set, same id, one question equal to ours ignoring case), filling *rcode, and addr/ttl:
// addr holds an address text only when rcode is 0 and the answer section is exactly one A record for an A
// question, or exactly one AAAA record for an AAAA question, owned by the asked name; otherwise addr is "".
// Returns DNS_ANSWER_OTHER for a message that is no answer to that question (another id, not a response, another
// question, or too malformed to tell), DNS_ANSWER_BROKEN for an answer to it whose records leave the message.
constexpr int DNS_ANSWER_OTHER = 1;
constexpr int DNS_ANSWER_BROKEN = 2;
int DnsReadAnswer(const uint8_t* msg, int len, uint16_t id, const char* name, uint16_t type, int* rcode,
                  char addr[DNS_ADDR_SIZE], uint32_t* ttl);

// Presentation text (with \. \\ \DDD escapes, no final dot needed) to an uncompressed wire name. Returns the wire
// length, or -1 for an empty label, a label over 63 bytes, a name over 255 bytes, or a bad escape.
int DnsTextToWireName(const char* text, uint8_t* out, int cap);
