// Raw DoT answers: tbl_dot_forward in memory, the received message bytes per (name, type), kept 60 s.
#include "db_dot_forward.h"

#include "db_query.h"
#include "platform/base/kov_str.h"
#include "platform/dns/dns_types.h"

#include <cstdint>

void cache_dot_forward_init()
{
    Ckov_tmp_str sql;
    sql.set("create table if not exists tbl_dot_forward ( ");
    sql.appendStr(" host char(256) not null,");
    sql.appendStr(" rrtype int default 1,");
    sql.appendStr(" dnsdata blob default NULL,");
    sql.appendStr(" rcdttl int default 0,");
    sql.appendStr(" hits int default 0,");
    sql.appendStr(" stale_ok int default 1,");
    sql.appendStr(" primary key(host, rrtype)");
    sql.appendStr(")");
    Cdb_query q(cacheDB);
    q.query(sql.c_str());
    // The clean-up every 2 s and the trim look rows up by their lapse: without this a full cache is read whole
    // each time, which an idle desktop pays for.
    q.query("create index if not exists idx_dot_forward_rcdttl on tbl_dot_forward (rcdttl)");
}

void cache_dot_forward_clean()
{
    Cdb_query q(cacheDB);
    if (q.prepare("delete from tbl_dot_forward where rcdttl<=:oldest or (rcdttl<=:now and stale_ok=0)") != 0) {
        return;
    }
    const int64_t now = appDuration();
    q.bindInt(":oldest", static_cast<int32_t>(now - cache_stale_seconds()));
    q.bindInt(":now", static_cast<int32_t>(now));
    q.step();
}

int cache_dot_forward_trim(int64_t maxRows)
{
    return cdb_trim_table("select count(*) from tbl_dot_forward",
                          "delete from tbl_dot_forward where rowid in (select rowid from tbl_dot_forward order by "
                          "rcdttl limit :n)",
                          maxRows);
}

// True for a stored answer whose rcode (the low bits of its fourth byte) is SERVFAIL or REFUSED.
static bool is_failure_answer(const void* data, int length)
{
    if (data == nullptr || length < 4) {
        return false;
    }
    const int rcode = static_cast<const uint8_t*>(data)[3] & 0x0F;
    return rcode == DNS_RCODE_SERVFAIL || rcode == DNS_RCODE_REFUSED;
}

static const Clocal_db_sql kForwardSetSql(
    "insert into tbl_dot_forward (host, rrtype, dnsdata, rcdttl, hits, stale_ok) values (:host, :rrtype, :dnsdata, "
    ":rcdttl, 0, :stale_ok) on conflict(host, rrtype) do update set dnsdata=excluded.dnsdata, "
    "rcdttl=excluded.rcdttl, hits=0, stale_ok=excluded.stale_ok");
static const Clocal_db_sql
    kForwardGetSql("select dnsdata, rcdttl, hits from tbl_dot_forward where host=:host and rrtype=:rrtype");
static const Clocal_db_sql kForwardHitSql("update tbl_dot_forward set hits=:hits where host=:host and rrtype=:rrtype");

// The replay buffer holds 800 bytes, so at most 799 are stored; an empty answer is no answer.
// One statement whether the row is new or not: a new row is inserted with its values (a bare key row would carry
// rcdttl 0 until an update, and a clean-up running in between would delete it, losing the store); an existing
// row is updated and its lifetime restarts.
int cache_dot_forward_set(const char* name, int type, const void* data, int length)
{
    if (KovStrIsBlank(name) || data == nullptr || length <= 0 || length > 799) {
        return 4;
    }
    const bool failure = is_failure_answer(data, length);
    const int lifetime = failure ? CACHE_DOT_FORWARD_FAIL_SECONDS : CACHE_DOT_FORWARD_SECONDS;
    int32_t rcdttl = static_cast<int32_t>(appDuration() + lifetime);
    const Cdb_name_key key(name);
    Cdb_query q(cacheDB);
    if (q.prepare(kForwardSetSql) != 0) {
        return 11;
    }
    q.bindStr(":host", key.c_str());
    q.bindInt(":rrtype", type);
    q.bindBlob(":dnsdata", data, length);
    q.bindInt(":rcdttl", rcdttl);
    q.bindInt(":stale_ok", failure ? 0 : 1);
    return q.step() == kDbDone ? 0 : 1;
}

int cache_dot_forward_get(const char* name, int type, void* buffer, int* length, bool* refresh)
{
    if (KovStrIsBlank(name) || buffer == nullptr) {
        return 4;
    }
    const Cdb_name_key key(name);
    Cdb_query q(cacheDB);
    if (q.prepare(kForwardGetSql) != 0) {
        return 6;
    }
    q.bindStr(":host", key.c_str());
    q.bindInt(":rrtype", type);
    if (q.step() != kDbRow) {
        return 8;
    }
    int copied = q.getRowBlob(0, buffer, 799);
    if (copied <= 0) {
        return 5;
    }
    const int64_t left = q.getRowIntVal(1) - appDuration();
    if (left <= 0) {
        return 8;  // lapsed: a question for it goes upstream; the row only stands in when that fails
    }
    if (length != nullptr) {
        *length = copied;
    }
    const int64_t hits = q.getRowIntVal(2) + 1;
    if (refresh != nullptr) {
        *refresh = !is_failure_answer(buffer, copied) && cache_refresh_due(hits, left, CACHE_DOT_FORWARD_SECONDS);
    }
    cache_note_hit(q, kForwardHitSql, key.c_str(), type, hits);
    return 0;
}

int cache_dot_forward_get_stale(const char* name, int type, void* buffer, int* length, int* past)
{
    if (KovStrIsBlank(name) || buffer == nullptr) {
        return 4;
    }
    const int window = cache_stale_seconds();
    if (window <= 0) {
        return 8;
    }
    const Cdb_name_key key(name);
    Cdb_query q(cacheDB);
    if (q.prepare("select dnsdata, rcdttl from tbl_dot_forward where host=:host and rrtype=:rrtype and stale_ok=1 "
                  "and rcdttl>:oldest") != 0) {
        return 6;
    }
    q.bindStr(":host", key.c_str());
    q.bindInt(":rrtype", type);
    const int64_t now = appDuration();
    q.bindInt(":oldest", static_cast<int32_t>(now - window));
    if (q.step() != kDbRow) {
        return 8;
    }
    int copied = q.getRowBlob(0, buffer, 799);
    if (copied <= 0) {
        return 8;
    }
    if (length != nullptr) {
        *length = copied;
    }
    if (past != nullptr) {
        const int64_t p = now - q.getRowIntVal(1);
        *past = p > 0 ? static_cast<int>(p) : 0;
    }
    return 0;
}
