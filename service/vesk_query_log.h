// The record of each finished question, for the main window's Queries and Statistics views: the service writes one
// fixed-size record where it decides an answer, and the window takes them in batches.
//
// Threads: veskQueryNote runs on whichever thread answers (the task's, a DoT library thread); veskQueryTake on the
// GUI thread only. Two buffers of VESK_QUERY_QUEUE records, mapped once (a page is resident once written to, and
// after a burst the reader gives the idle buffer's pages back): writers fill the current one under
// g_queryMtx, which guards only the slot claim and the copy of one record (no allocation, no wait for the reader);
// the reader swaps the buffers under the same lock and reads the full one outside it, as no writer touches a
// buffer once it is not the current one. A full buffer drops the record and counts it, so the service never waits
// for the window. Nothing is written until a reader has switched the records on (a service without a window
// pays one relaxed load per question).
#pragma once

#include "platform/dns/dns_types.h"

#include <cstdint>

struct Cvesk_transport;
struct Cvesk_route;

// How a question was answered.
enum Evesk_answered_by : uint8_t
{
    VESK_BY_LOCAL = 0,     // the local host table, or a name the service answers itself (localhost, below invalid)
    VESK_BY_CACHE = 1,     // the parsed-answer cache
    VESK_BY_RAW = 2,       // the raw-answer cache
    VESK_BY_DOT = 3,       // a DoT server of the list (server holds its address)
    VESK_BY_RULE = 4,      // a forwarding rule's server (rule holds the rule's domain, server the server)
    VESK_BY_STALE = 5,     // an expired answer served while the upstream could not be reached
    VESK_BY_SERVFAIL = 6,  // SERVFAIL of ours: no upstream answer came, or none could be asked
    VESK_BY_KINDS = 7,
};

constexpr int VESK_QUERY_QUEUE = 4096;      // records each hand-over buffer holds
constexpr int VESK_QUERY_CLIENT_SIZE = 48;  // client address text with the NUL
constexpr int VESK_QUERY_RULE_SIZE = 64;    // the rule's domain, cut to 63 characters and the NUL

// One finished question; plain bytes, copied by value.
struct Cvesk_query_rec
{
    int64_t timeMs;    // wall clock when it was answered, milliseconds since the epoch
    uint32_t tookUs;   // from its arrival at the listener to its answer, microseconds (0 when unknown)
    uint16_t id;       // the client's query id, as the log lines show it
    uint16_t type;     // record type asked
    uint8_t by;        // Evesk_answered_by
    uint8_t rcode;     // the answer's rcode
    uint8_t overTcp;   // 1 when the question came over TCP
    uint8_t hasAddr;   // 1 when addr holds the answer's address; 0 with rcode 0 is NODATA (for RAW: ancount)
    uint16_t answers;  // records in the answer section (raw answers), else 0
    char client[VESK_QUERY_CLIENT_SIZE];
    char name[DNS_NAME_SIZE];  // as asked, ACE for an IDN
    char addr[DNS_ADDR_SIZE];
    char server[DNS_SERVER_SIZE];     // DoT or rule server that answered, else ""
    char rule[VESK_QUERY_RULE_SIZE];  // the rule's domain for VESK_BY_RULE, else ""
};

// Writer side, any thread: notes one answered question. addr: the address sent, or null/"" for none. raw: the
// answer sent as bytes (rcode and answer count are read from its header), else null. server and rule as above
// (null for none). A no-op until veskQueryLogEnable(true).
void veskQueryNote(const Cvesk_transport& t, const Cdns_query& q, uint8_t by, int rcode, const char* addr,
                   const uint8_t* raw = nullptr, int rawLen = 0, const char* server = nullptr,
                   const Cvesk_route* route = nullptr);

// Any thread: whether records are written (a relaxed read: a question stamped a moment late only loses its time).
bool veskQueryLogOn();
// GUI thread: switches the records on (the window calls it once it can take them) or off.
void veskQueryLogEnable(bool on);
// GUI thread: the records written since the last call, oldest first, valid until the next call (*count of them);
// *dropped: records lost to a full buffer since the last call.
const Cvesk_query_rec* veskQueryTake(int* count, uint64_t* dropped);

// Monotonic now in nanoseconds, as the listener stamps a question's arrival.
int64_t veskQueryNowNs();
