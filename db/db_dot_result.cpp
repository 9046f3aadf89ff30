// Parsed DoT results: tbl_dot_result in memory, an address text and its TTL per (name, type).
#include "db_dot_result.h"

#include "db_query.h"
#include "platform/base/kov_str.h"

#include <climits>

void cache_dot_result_init()
{
    Ckov_tmp_str sql;
    sql.set("create table if not exists tbl_dot_result ( ");
    sql.appendStr(" host char(256) not null,");
    sql.appendStr(" rrtype int default 1,");
    sql.appendStr(" rcode int default 0,");
    sql.appendStr(" ipaddr char(44) default '',");
    sql.appendStr(" dnsttl int default 0,");
    sql.appendStr(" rcdttl int default 0,");
    sql.appendStr(" hits int default 0,");
    sql.appendStr(" stale_ok int default 1,");
    sql.appendStr(" primary key(host, rrtype)");
    sql.appendStr(")");
    Cdb_query q(cacheDB);
    q.query(sql.c_str());
    // The clean-up every 2 s and the trim look rows up by their lapse: without this a full cache is read whole
    // each time, which an idle desktop pays for.
    q.query("create index if not exists idx_dot_result_rcdttl on tbl_dot_result (rcdttl)");
}

void cache_dot_result_clean()
{
    Cdb_query q(cacheDB);
    if (q.prepare("delete from tbl_dot_result where rcdttl<=:rcdttl") != 0) {
        return;
    }
    q.bindInt(":rcdttl", static_cast<int32_t>(appDuration() - cache_stale_seconds()));
    q.step();
}

int cache_dot_result_trim(int64_t maxRows)
{
    return cdb_trim_table("select count(*) from tbl_dot_result",
                          "delete from tbl_dot_result where rowid in (select rowid from tbl_dot_result order by rcdttl "
                          "limit :n)",
                          maxRows);
}

static const Clocal_db_sql kResultSetSql(
    "insert into tbl_dot_result (host, rrtype, rcode, ipaddr, dnsttl, rcdttl, hits) values (:host, :rrtype, :rcode, "
    ":ipaddr, :dnsttl, :rcdttl, 0) on conflict(host, rrtype) do update set rcode=excluded.rcode, "
    "ipaddr=excluded.ipaddr, dnsttl=excluded.dnsttl, rcdttl=excluded.rcdttl, hits=0");
static const Clocal_db_sql
    kResultGetSql("select ipaddr, dnsttl, rcdttl, hits from tbl_dot_result where host=:host and rrtype=:rrtype");
static const Clocal_db_sql kResultHitSql("update tbl_dot_result set hits=:hits where host=:host and rrtype=:rrtype");

// One statement whether the row is new or not: a new row is inserted with its values (a bare key row would carry
// rcdttl 0 until an update, and a clean-up on the service thread running in between would delete it, losing the
// store); an existing row is updated, so a newer result replaces the older one and restarts its lifetime. Two
// threads storing one question at once both write, and the later one wins.
int cache_dot_result_set(const char* name, int type, int rcode, const char* address, int ttl)
{
    if (KovStrIsBlank(name)) {
        return 4;
    }
    // Bound as a 32-bit second: a huge TTL must not wrap round into the past and lapse at once.
    int64_t lapse = ttl + appDuration();
    int32_t rcdttl = static_cast<int32_t>(lapse > INT_MAX ? INT_MAX : lapse);
    const Cdb_name_key key(name);
    Cdb_query q(cacheDB);
    if (q.prepare(kResultSetSql) == 0) {
        q.bindStr(":host", key.c_str());
        q.bindInt(":rrtype", type);
        q.bindInt(":rcode", rcode);
        q.bindStr(":ipaddr", address);
        q.bindInt(":dnsttl", ttl);
        q.bindInt(":rcdttl", rcdttl);
        q.step();
    }
    return 0;
}

int cache_dot_result_get(const char* name, int type, char* address, int* ttl, bool* refresh)
{
    if (KovStrIsBlank(name)) {
        return 4;
    }
    const Cdb_name_key key(name);
    Cdb_query q(cacheDB);
    if (q.prepare(kResultGetSql) != 0) {
        return 6;
    }
    q.bindStr(":host", key.c_str());
    q.bindInt(":rrtype", type);
    if (q.step() != kDbRow) {
        return 8;
    }
    const char* ip = q.getRow(0);
    int64_t dnsttl = q.getRowIntVal(1);
    if (dnsttl < 1 || KovStrIsBlank(ip)) {
        return 5;
    }
    const int64_t left = q.getRowIntVal(2) - appDuration();
    if (left <= 0) {
        return 8;  // lapsed: a question for it goes upstream; the row only stands in when that fails
    }
    KovCopyStr(address, ip, DNS_ADDR_SIZE - 1);
    if (ttl != nullptr) {
        *ttl = dnsttl > INT_MAX ? INT_MAX : static_cast<int>(dnsttl);
    }
    const int64_t hits = q.getRowIntVal(3) + 1;
    if (refresh != nullptr) {
        *refresh = cache_refresh_due(hits, left, dnsttl);
    }
    cache_note_hit(q, kResultHitSql, key.c_str(), type, hits);
    return 0;
}

int cache_dot_result_get_stale(const char* name, int type, char* address, int* past)
{
    if (KovStrIsBlank(name)) {
        return 4;
    }
    const int window = cache_stale_seconds();
    if (window <= 0) {
        return 8;
    }
    const Cdb_name_key key(name);
    Cdb_query q(cacheDB);
    if (q.prepare("select ipaddr, rcdttl from tbl_dot_result where host=:host and rrtype=:rrtype and stale_ok=1 and "
                  "dnsttl>0 and rcdttl>:oldest") != 0) {
        return 6;
    }
    q.bindStr(":host", key.c_str());
    q.bindInt(":rrtype", type);
    const int64_t now = appDuration();
    q.bindInt(":oldest", static_cast<int32_t>(now - window));
    if (q.step() != kDbRow || KovStrIsBlank(q.getRow(0))) {
        return 8;
    }
    KovCopyStr(address, q.getRow(0), DNS_ADDR_SIZE - 1);
    if (past != nullptr) {
        const int64_t p = now - q.getRowIntVal(1);
        *past = p > 0 ? static_cast<int>(p) : 0;
    }
    return 0;
}
