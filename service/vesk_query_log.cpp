// The hand-over of finished questions' records to the window: two fixed buffers swapped under one short lock.
#include "vesk_query_log.h"

#include "platform/base/kov_str.h"
#include "platform/base/kov_sync.h"
#include "platform/base/kov_time.h"
#include "platform/dns/dns_wire_hdr.h"
#include "vesk_route.h"
#include "vesk_task.h"

#include <atomic>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace {
struct Cquery_buffers
{
    Cvesk_query_rec recs[2][VESK_QUERY_QUEUE];
};
}  // namespace

// A take of at most this many records means the burst is over: the pages past them go back.
constexpr int kQueryQuietRecs = 64;

static std::atomic<bool> g_queryOn{false};
// Made by the first enable (GUI thread), before any writer can see it on. Its own mapping, so that a page only
// counts once a record is written there, and the pages a burst filled can be given back when it is over.
static Cquery_buffers* g_bufs = nullptr;
static Ckov_mutex g_queryMtx;  // guards g_current, g_used and g_dropped
static int g_current = 0;
static int g_used = 0;
static uint64_t g_dropped = 0;
// GUI thread only: the most records each buffer has held since its pages were last given back.
static int g_highWater[2] = {0, 0};

// Gives the whole pages of recs[kQueryQuietRecs .. used) back (they read as zeros after); no writer may be in it.
static void queryReleasePages(Cvesk_query_rec* recs, int used)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    char* const base = reinterpret_cast<char*>(recs);
    const uintptr_t at = reinterpret_cast<uintptr_t>(base);
    // Offsets from base of the first whole page past the kept records and of the end of the last whole page used.
    const uintptr_t from = (at + kQueryQuietRecs * sizeof(Cvesk_query_rec) + page - 1) / page * page - at;
    const uintptr_t to = (at + static_cast<uintptr_t>(used) * sizeof(Cvesk_query_rec)) / page * page - at;
    if (to > from) {
        madvise(base + from, to - from, MADV_DONTNEED);
    }
}

int64_t veskQueryNowNs()
{
    return KovMonoNowNs();
}

bool veskQueryLogOn()
{
    return g_queryOn.load(std::memory_order_relaxed);
}

void veskQueryLogEnable(bool on)
{
    if (on && g_bufs == nullptr) {
        void* p = mmap(nullptr, sizeof(Cquery_buffers), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return;  // no records: the views stay empty
        }
        g_bufs = static_cast<Cquery_buffers*>(p);
    }
    g_queryOn.store(on, std::memory_order_release);
}

void veskQueryNote(const Cvesk_transport& t, const Cdns_query& q, uint8_t by, int rcode, const char* addr,
                   const uint8_t* raw, int rawLen, const char* server, const Cvesk_route* route)
{
    if (!g_queryOn.load(std::memory_order_acquire)) {
        return;
    }
    const Ckov_timestamp now = KovGetCurrTimestamp();
    g_queryMtx.Take();  // guards the slot claim and this one record's copy
    if (g_used >= VESK_QUERY_QUEUE) {
        ++g_dropped;
        g_queryMtx.Give();
        return;
    }
    Cvesk_query_rec& r = g_bufs->recs[g_current][g_used++];
    r.timeMs = now.wall_ns / 1000000;
    const int64_t took = t.arrivedNs > 0 ? (now.mono_ns - t.arrivedNs) / 1000 : 0;
    r.tookUs = took > 0 && took < INT32_MAX ? static_cast<uint32_t>(took) : 0;
    r.id = q.transId;
    r.type = q.type;
    r.by = by;
    r.overTcp = q.overTcp;
    r.answers = 0;
    r.hasAddr = 0;
    r.addr[0] = 0;
    if (raw != nullptr && rawLen >= kDnsHdrSize) {
        r.rcode = static_cast<uint8_t>(DnsRd16(raw + kDnsOffFlags) & kDnsRcodeMask);
        r.answers = DnsRd16(raw + kDnsOffAnCount);
    } else {
        r.rcode = static_cast<uint8_t>(rcode & kDnsRcodeMask);
        if (addr != nullptr && addr[0] != 0) {
            r.hasAddr = 1;
            KovCopyStr(r.addr, addr, DNS_ADDR_SIZE - 1);
        }
    }
    KovCopyStr(r.client, t.peer.getAddrStr(), VESK_QUERY_CLIENT_SIZE - 1);
    KovCopyStr(r.name, q.name, DNS_NAME_SIZE - 1);
    KovCopyStr(r.server, server, DNS_SERVER_SIZE - 1);
    KovCopyStr(r.rule, route != nullptr && route->rule ? route->domain : nullptr, VESK_QUERY_RULE_SIZE - 1);
    g_queryMtx.Give();
}

const Cvesk_query_rec* veskQueryTake(int* count, uint64_t* dropped)
{
    *count = 0;
    *dropped = 0;
    if (g_bufs == nullptr) {
        return nullptr;
    }
    g_queryMtx.Take();  // guards g_current, g_used and g_dropped
    const int full = g_current;
    *count = g_used;
    *dropped = g_dropped;
    g_current = 1 - g_current;
    g_used = 0;
    g_dropped = 0;
    g_queryMtx.Give();
    // No writer touches the full buffer now, and the reader reads only its first *count records. A small take
    // after a burst ends it: the pages the burst filled past the first few records go back to the system, and
    // a later burst gets fresh zero pages.
    if (*count <= kQueryQuietRecs && g_highWater[full] > kQueryQuietRecs) {
        queryReleasePages(g_bufs->recs[full], g_highWater[full]);
        g_highWater[full] = kQueryQuietRecs;
    } else if (*count > g_highWater[full]) {
        g_highWater[full] = *count;
    }
    return g_bufs->recs[full];
}
