// Parsed DNS query and question records, copied by value between threads.
#pragma once

#include <cstdint>

constexpr int DNS_NAME_SIZE = 256;   // presentation text, 255 characters and the NUL
constexpr int DNS_ADDR_SIZE = 44;    // address text, 43 characters and the NUL
constexpr int DNS_SERVER_SIZE = 56;  // DoT server address, 55 characters and the NUL
constexpr int DNS_RAW_SIZE = 800;    // a stored raw answer, at most 799 bytes

constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint16_t DNS_TYPE_NS = 2;
constexpr uint16_t DNS_TYPE_AAAA = 28;

enum Edns_rcode : int
{
    DNS_RCODE_NOERROR = 0,
    DNS_RCODE_FORMERR = 1,
    DNS_RCODE_SERVFAIL = 2,
    DNS_RCODE_NXDOMAIN = 3,
    DNS_RCODE_NOTIMP = 4,
    DNS_RCODE_REFUSED = 5,
    DNS_RCODE_BADVERS = 16,  // extended rcode (RFC 6891): an EDNS version we do not speak
};

// One standard query. The name is presentation text without the final dot (the root is "."), letter case as
// received, with "." and "\" inside a label and every byte outside printable ASCII written as \. \\ \DDD, so
// it never holds a NUL, CR or LF.
struct Cdns_query
{
    uint16_t transId;
    uint16_t type;
    uint16_t qclass;
    uint8_t rd;           // recursion desired, as received
    uint8_t cd;           // checking disabled, as received
    uint8_t ad;           // authentic data, as received: the client understands AD in the answer
    uint8_t opcode;       // as received (answers to another opcode echo it)
    uint8_t hasOpt;       // 1 when the query carried an OPT record
    uint8_t dnssecOk;     // the DO bit of that OPT record
    uint8_t overTcp;      // 1 when the query came over TCP: its answers go back on that connection, never cut
    uint32_t linkId;      // that connection (its slot and the slot's generation); 0 for UDP
    uint8_t nameTooLong;  // 1 when the name's escaped text exceeds the name field: refused, name left blank
    uint16_t udpSize;     // the client's EDNS payload size (0 without OPT)
    uint16_t qwireLen;
    uint8_t qwire[DNS_NAME_SIZE + 4];  // the question as received: the name in wire form (uncompressed), type, class
    char name[DNS_NAME_SIZE];

    void init();
};

// The question an upstream answer belongs to.
struct Cdns_rr_query
{
    char name[DNS_NAME_SIZE];
    uint16_t type;

    void init();
};
