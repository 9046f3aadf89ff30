// Local hosts: tbl_host in both databases and the longest-suffix lookup on the in-memory copy.
//
// The in-memory table carries revhost, the lower-cased name reversed, so "entry is a character suffix of the
// name" becomes "revhost is a prefix of the reversed name", answered from the index on revhost. queryCnt rotates
// the addresses of one name. Lookups run on the DNS service's thread, writes on the main thread; the database
// component runs their statements one at a time.
#include "db_host.h"

#include "db_host_filter.h"
#include "db_sys.h"

#include "platform/base/kov_str.h"
#include "platform/dns/dns_types.h"

#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

void reverseHost(char* name)
{
    if (name == nullptr) {
        return;
    }
    for (int i = 0; i < DNS_NAME_SIZE && name[i] != 0; ++i) {
        name[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
    }
    int len = KovStrNLen(name, DNS_NAME_SIZE - 1);
    for (int i = 0, j = len - 1; i < j; ++i, --j) {
        char c = name[i];
        name[i] = name[j];
        name[j] = c;
    }
}

// The lookup key of name: its first 255 characters, lower-cased and reversed, into key (DNS_NAME_SIZE bytes).
static void host_make_key(const char* name, char* key)
{
    KovMemReset(key, DNS_NAME_SIZE);
    KovCopyStr(key, name, DNS_NAME_SIZE - 1);
    reverseHost(key);
}

void ldb_host_init_v1()
{
    Ckov_tmp_str sql;
    sql.set("create table if not exists tbl_host ( ");
    sql.appendStr(" host char(256) not null,");
    sql.appendStr(" ipaddr char(44) not null,");
    sql.appendStr(" description char(64) default '',");
    sql.appendStr(" primary key(host, ipaddr)");
    sql.appendStr(")");
    Cdb_query q(localDB);
    q.query(sql.c_str());
}

int local_host_init()
{
    ldb_host_init_v1();
    int version = local_ver_get_version(TBL_ID_HOST);
    if (version <= 0) {
        return local_ver_set(TBL_ID_HOST, 1);
    }
    return version;
}

// The filter of the one in-memory table set up last (cacheDB's), and that handle. Both are used with its lock
// held: by the watch on the writing thread, and by the lookups.
// Made once and never destroyed: the service's threads may still look names up while the process exits.
static Chost_filter* const g_hostFilter = new (std::nothrow) Chost_filter;
static std::atomic<Clocal_db*> g_hostFilterDb{nullptr};
constexpr int kHostRevhostColumn = 3;  // in cache_host_init's layout, of five columns
constexpr int kHostColumns = 5;

// Hits on rows of the watched handle not yet added to their queryCnt: a lookup counts in memory, and the counts
// go to the table in one statement a short while later, or before any other use of the table here. A lookup's
// turn-taking reads queryCnt plus these, so it picks as if each hit had been written at once. Guarded by the
// handle's lock, as the filter is.
struct Chost_hits
{
    static constexpr int kMax = 64;  // rows with hits waiting; one more writes them first
    int64_t rowid[kMax] = {};
    int64_t hits[kMax] = {};
    int used = 0;
    std::chrono::steady_clock::time_point first;  // of the oldest waiting hit

    int64_t of(int64_t row) const
    {
        for (int i = 0; i < used; ++i) {
            if (rowid[i] == row) {
                return hits[i];
            }
        }
        return 0;
    }
    // A row gone (or a new one, which could take a gone row's rowid) has no waiting hits: they went with it.
    void forget(int64_t row)
    {
        for (int i = 0; i < used; ++i) {
            if (rowid[i] == row) {
                rowid[i] = rowid[used - 1];
                hits[i] = hits[used - 1];
                --used;
                return;
            }
        }
    }
};
static Chost_hits g_hostHits;
// How long a hit waits at most before a lookup writes it (the service's 2 s clean-up writes what is left).
constexpr auto kHostHitsWait = std::chrono::milliseconds(100);

static void host_filter_watch(void* ctx, Edb_row_change change, int64_t rowid, const char* before, const char* after,
                              int columns)
{
    if (ctx != g_hostFilterDb.load(std::memory_order_relaxed)) {
        return;  // a handle set up before the current one
    }
    if (change == kDbRowsRolledBack || columns != kHostColumns) {
        // Rows taken back unseen, or a table of another shape (its column 3 may not be revhost).
        g_hostFilter->giveUp();
        g_hostHits.used = 0;
        return;
    }
    if (change != kDbRowUpdate) {
        g_hostHits.forget(rowid);
    }
    g_hostFilter->change(before, after);
}

// Starts the filter on cacheDB: the watch first, then the rows the table holds already, both under one hold of
// the handle, so no change falls between them.
static void cdb_host_filter_start()
{
    Cdb_query q(cacheDB);
    if (g_hostFilter == nullptr || q.hold() != 0) {
        return;  // lookups then walk the table always
    }
    g_hostFilterDb.store(cacheDB, std::memory_order_relaxed);
    g_hostFilter->clear();
    g_hostHits.used = 0;
    if (!cacheDB->watchRows("tbl_host", kHostRevhostColumn, host_filter_watch, cacheDB)) {
        return;  // lookups then walk the table always
    }
    if (q.prepare("select revhost from tbl_host") != 0) {
        g_hostFilter->giveUp();
        return;
    }
    while (q.step() == kDbRow) {
        g_hostFilter->change(nullptr, q.getRow(0));
    }
}

// Whether the filter and the waiting hits are cacheDB's; the caller holds cacheDB.
static bool cdb_host_watched()
{
    return g_hostFilterDb.load(std::memory_order_relaxed) == cacheDB && cacheDB->watches(host_filter_watch, cacheDB);
}

// The count only adds to queryCnt, so the name filter's watch need not read the rows it changes. The hits go as
// one JSON object of rowid to hits.
static const Clocal_db_sql
    kHostHitsSql("update tbl_host set queryCnt=queryCnt+h.value from json_each(:hits) h where tbl_host.rowid=h.key",
                 true);

// Adds the waiting hits to their rows' queryCnt; q holds cacheDB. A failed write loses them (as it did one hit).
static void cdb_host_write_hits(Cdb_query& q)
{
    if (g_hostHits.used == 0) {
        return;
    }
    char json[Chost_hits::kMax * 42 + 4];
    Ckov_tmp_str_proxy text(json, sizeof json);
    for (int i = 0; i < g_hostHits.used; ++i) {
        text.append("%s\"%lld\":%lld", i == 0 ? "{" : ",", static_cast<long long>(g_hostHits.rowid[i]),
                    static_cast<long long>(g_hostHits.hits[i]));
    }
    text.append("}");
    g_hostHits.used = 0;
    if (q.prepare(kHostHitsSql) == 0) {
        q.bindStr(":hits", json);
        q.step();
    }
}

// Before a statement of db (any of the table's functions here) that may read or write rows of the in-memory
// table: the waiting hits are written first, so it sees the counts as if each had been written at once.
static void cdb_host_hits_out(Clocal_db* db)
{
    if (db != cacheDB || db == nullptr) {
        return;
    }
    Cdb_query q(db);
    if (q.hold() == 0 && cdb_host_watched()) {
        cdb_host_write_hits(q);
    }
}

void cache_host_write_hits()
{
    cdb_host_hits_out(cacheDB);
}

// Whether a row may answer key; the caller holds cacheDB. True unless the filter watches this very handle and
// finds no revhost that is a prefix of key.
static bool cdb_host_may_answer(const char* key)
{
    return !cdb_host_watched() || g_hostFilter->mayAnswer(key);
}

void cache_host_init()
{
    Ckov_tmp_str sql;
    sql.set("create table if not exists tbl_host ( ");
    sql.appendStr(" host char(256) not null,");
    sql.appendStr(" ipaddr char(44) not null,");
    sql.appendStr(" description char(64) default '',");
    sql.appendStr(" revhost char(256) default '',");
    sql.appendStr(" queryCnt int default 0,");
    sql.appendStr(" primary key(host, ipaddr)");
    sql.appendStr(")");
    Cdb_query q(cacheDB);
    q.query(sql.c_str());
    q.release();
    cdb_host_filter_start();
}

void cache_host_init_index_revhost()
{
    Cdb_query q(cacheDB);
    q.query("create index idx_host_revhost on tbl_host (revhost)");
}

int ldb_host_set(Clocal_db* db, const char* host, const char* address, const char* description)
{
    cdb_host_hits_out(db);
    Cdb_query q(db);
    bool exists = false;
    if (q.prepare("select count(*) from tbl_host where host=:host and ipaddr=:ipaddr") == 0) {
        q.bindStr(":host", host);
        q.bindStr(":ipaddr", address);
        exists = q.step() == kDbRow && q.getRowIntVal(0) == 1;
    }
    if (!exists) {
        if (q.prepare("insert into tbl_host (host, ipaddr) values (:host, :ipaddr)") != 0) {
            return 5;
        }
        q.bindStr(":host", host);
        q.bindStr(":ipaddr", address);
        if (q.step() != 0) {
            return 5;
        }
    }
    if (q.prepare("update tbl_host set  description=:description where host=:host and ipaddr=:ipaddr") != 0) {
        return 11;
    }
    q.bindStr(":description", description);
    q.bindStr(":host", host);
    q.bindStr(":ipaddr", address);
    return q.step() == 0 ? 0 : 1;
}

int cdb_host_add(const char* host, const char* address, const char* description)
{
    char key[DNS_NAME_SIZE];
    host_make_key(host, key);
    cdb_host_hits_out(cacheDB);
    Cdb_query q(cacheDB);
    if (q.prepare("insert into tbl_host (host, ipaddr, description, revhost) values (:host, :ipaddr, :description, "
                  ":revhost)") != 0) {
        return 5;
    }
    q.bindStr(":host", host);
    q.bindStr(":ipaddr", address);
    q.bindStr(":description", description);
    q.bindStr(":revhost", key);
    return q.step() == 0 ? 0 : 5;
}

int cdb_host_update_revhost(const char* host, const char* address)
{
    char key[DNS_NAME_SIZE];
    host_make_key(host, key);
    cdb_host_hits_out(cacheDB);
    Cdb_query q(cacheDB);
    if (q.prepare("update tbl_host set revhost=:revhost where host=:host and ipaddr=:ipaddr") != 0) {
        return 6;
    }
    q.bindStr(":revhost", key);
    q.bindStr(":host", host);
    q.bindStr(":ipaddr", address);
    q.step();
    return 0;
}

int db_host_set(const char* host, const char* address, const char* description)
{
    if (KovStrIsBlank(host) || KovStrIsBlank(address)) {
        return 4;
    }
    if (ldb_host_set(cacheDB, host, address, description) != 0) {
        return 6;
    }
    cdb_host_update_revhost(host, address);
    ldb_host_set(localDB, host, address, description);
    return 0;
}

int ldb_host_del(Clocal_db* db, const char* host, const char* address)
{
    if (KovStrIsBlank(host) || KovStrIsBlank(address)) {
        return 4;
    }
    cdb_host_hits_out(db);
    Cdb_query q(db);
    if (q.prepare("delete from tbl_host where host=:host and ipaddr=:ipaddr") != 0) {
        return 11;
    }
    q.bindStr(":host", host);
    q.bindStr(":ipaddr", address);
    return q.step() == 0 ? 0 : 1;
}

int db_host_del(const char* host, const char* address)
{
    if (ldb_host_del(cacheDB, host, address) != 0) {
        return 6;
    }
    ldb_host_del(localDB, host, address);
    return 0;
}

int cache_host_find(const char* host, const char* address, std::string* description)
{
    cdb_host_hits_out(cacheDB);
    Cdb_query q(cacheDB);
    if (q.prepare("select description from tbl_host where host=:host and ipaddr=:ipaddr") != 0) {
        return 8;
    }
    q.bindStr(":host", host);
    q.bindStr(":ipaddr", address);
    if (q.step() != kDbRow) {
        return 8;
    }
    if (description != nullptr) {
        *description = q.getRow(0);
    }
    return 0;
}

int cache_host_find_nocase(const char* host, const char* address, std::string* stored, std::string* description)
{
    if (host == nullptr || address == nullptr) {
        return 8;
    }
    char key[DNS_NAME_SIZE];
    host_make_key(host, key);
    cdb_host_hits_out(cacheDB);
    Cdb_query q(cacheDB);
    // revhost is the lower-cased name reversed: its index finds every spelling of the name.
    if (q.prepare("select host, description from tbl_host where revhost=:key and ipaddr=:ipaddr "
                  "order by host=:host desc, host limit 1") != 0) {
        return 8;
    }
    q.bindStr(":key", key);
    q.bindStr(":ipaddr", address);
    q.bindStr(":host", host);
    if (q.step() != kDbRow) {
        return 8;
    }
    if (stored != nullptr) {
        *stored = q.getRow(0);
    }
    if (description != nullptr) {
        *description = q.getRow(1);
    }
    return 0;
}

void cache_host_load_all_data()
{
    Cdb_query q(localDB);
    if (q.prepare("select host, ipaddr, description from tbl_host") != 0) {
        return;
    }
    while (q.step() == kDbRow) {
        ldb_host_set(cacheDB, q.getRow(0), q.getRow(1), q.getRow(2));
        cdb_host_update_revhost(q.getRow(0), q.getRow(1));
    }
}

// The lookup walks the index on revhost downwards from the reversed name. The greatest revhost at or below a
// probe either is a prefix of it, and then it is the longest entry that is a suffix of the name, or it shares a
// shorter prefix with the probe, and only that shared part can still hold the answer (any longer match would
// sort between the two): the walk starts again from there. So the work follows the length of the name, never
// the size of the table, and misses cost as little as hits.
// A row whose revhost is still empty (inserted, its reversed name not yet set, or the setting failed) would match
// every name as the shortest suffix; "revhost<>''" keeps the lookup from ever choosing it.
// The rows of the longest match (one name with several addresses, or names differing only in case) are adjacent
// in the walk; among those whose address family fits the question the one with the lowest queryCnt answers, so
// the addresses of each family take turns. When none fits, the lowest count of them all answers (and the caller's
// answer then holds no address of the type asked).
// Only a row whose revhost equals the probe reads the table's row: every other step is answered from the index
// alone, which spares a table page per round for names that are not in the table (most questions), and per hit
// for the row after the match. A match shorter than the probe costs one more round, with the probe cut to it.
// The answering row is known by its rowid (in the index with revhost, so free to read), and its count goes up by
// it under the same hold of the handle: no other thread can change the table between the walk and the count.
// Nothing on the way is taken from the heap.
struct Chost_match
{
    int64_t rowid = 0;
    char ipaddr[DNS_ADDR_SIZE] = {};
};

// Whether an address text suits a question of this type: A wants IPv4, AAAA IPv6, any other type either.
static bool host_addr_fits(const char* ipaddr, uint16_t qtype)
{
    if (qtype != DNS_TYPE_A && qtype != DNS_TYPE_AAAA) {
        return true;
    }
    unsigned char bin[16];
    return inet_pton(qtype == DNS_TYPE_A ? AF_INET : AF_INET6, ipaddr, bin) == 1;
}

// The lowest-count candidate seen so far among the rows of the longest match.
struct Chost_pick
{
    bool found = false;
    int64_t count = 0;
    Chost_match match;

    // waiting: whether hits wait in memory (the watched handle's), to be counted with the row's.
    void offer(Cdb_query& q, bool waiting)
    {
        const int64_t rowid = q.getRowIntVal(3);
        const int64_t n = q.getRowIntVal(2) + (waiting ? g_hostHits.of(rowid) : 0);
        if (!found || n < count) {
            found = true;
            count = n;
            match.rowid = rowid;
            KovCopyStr(match.ipaddr, q.getRow(1), DNS_ADDR_SIZE - 1);
        }
    }
};

static const Clocal_db_sql kHostWalkSql(
    "select revhost, case when revhost=:revhost then ipaddr end, case when revhost=:revhost then queryCnt end, case "
    "when revhost=:revhost then rowid end from tbl_host where revhost<=:revhost and revhost<>'' order by revhost "
    "desc");
static const Clocal_db_sql kHostCountSql("update tbl_host set queryCnt=queryCnt+1 where rowid=:rowid", true);

// 0 found; 8 none, or the walk failed to prepare. q stays prepared (and the handle held) on return. waiting as
// for Chost_pick::offer.
static int cdb_host_longest_match(Cdb_query& q, const char* key, uint16_t qtype, bool waiting, Chost_match* match)
{
    char probe[DNS_NAME_SIZE];
    KovCopyStr(probe, key, DNS_NAME_SIZE - 1);
    for (int round = 0; round < DNS_NAME_SIZE && probe[0] != 0; ++round) {
        if (q.prepare(kHostWalkSql) != 0) {
            return 8;
        }
        q.bindStr(":revhost", probe);
        if (q.step() != kDbRow) {
            return 8;
        }
        const char* below = q.getRow(0);  // valid until the next step
        size_t same = 0;
        while (same < DNS_NAME_SIZE - 1 && probe[same] != 0 && below[same] == probe[same]) {
            ++same;
        }
        if (below[same] != 0 || probe[same] != 0) {
            // below differs within the probe, or is a prefix of it (the longest entry): either way the answer's
            // revhost is the shared part or shorter
            probe[same] = 0;
            continue;
        }
        // The rows of the match have revhost equal to the probe, which stays as it is from here.
        Chost_pick any;
        Chost_pick fitting;
        do {
            any.offer(q, waiting);
            if (host_addr_fits(q.getRow(1), qtype)) {
                fitting.offer(q, waiting);
            }
        } while (q.step() == kDbRow && std::strcmp(probe, q.getRow(0)) == 0);
        *match = fitting.found ? fitting.match : any.match;
        return 0;
    }
    return 8;
}

int cache_host_query(const char* name, char* address)
{
    return cache_host_query(name, 0, address);
}

int cache_host_query(const char* name, uint16_t qtype, char* address)
{
    if (KovStrIsBlank(name)) {
        return 8;
    }
    char key[DNS_NAME_SIZE];
    host_make_key(name, key);
    Chost_match match;
    Cdb_query q(cacheDB);
    // Most questions are for names the table cannot answer: the filter tells so without a statement.
    if (q.hold() != 0 || !cdb_host_may_answer(key)) {
        return 8;
    }
    const bool waiting = cdb_host_watched();
    if (cdb_host_longest_match(q, key, qtype, waiting, &match) != 0) {
        return 8;
    }
    KovCopyStr(address, match.ipaddr, DNS_ADDR_SIZE - 1);
    if (!waiting) {
        // No watch tells of rows that go: the count is written now.
        if (q.prepare(kHostCountSql) == 0) {
            q.bindInt(":rowid", match.rowid);
            q.step();
        }
        return 0;
    }
    Chost_hits& h = g_hostHits;
    const auto now = std::chrono::steady_clock::now();
    if (h.used > 0 && (h.used == Chost_hits::kMax || now - h.first >= kHostHitsWait)) {
        cdb_host_write_hits(q);
    }
    if (h.used == 0) {
        h.first = now;
    }
    for (int i = 0; i < h.used; ++i) {
        if (h.rowid[i] == match.rowid) {
            ++h.hits[i];
            return 0;
        }
    }
    h.rowid[h.used] = match.rowid;
    h.hits[h.used] = 1;
    ++h.used;
    return 0;
}
