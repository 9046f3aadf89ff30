// Pending questions: tbl_query in memory, one row per (name, type) on its way to DoT, and the clock of the caches.
#include "db_query.h"

#include "db_param.h"

#include "platform/base/kov_str.h"
#include "platform/base/kov_time.h"

// Monotonic, so a wall clock stepped back (NTP, the user) can neither keep marks and cached rows alive nor end
// them early.
int64_t appDuration()
{
    static const Ckov_timestamp start = KovGetCurrTimestamp();  // time zero: the first call, thread-safe
    return KovDuration(KovGetCurrTimestamp(), start);
}

int cache_stale_seconds()
{
    int seconds = db_param_get_int_or(PARAM_ID_STALE_SECONDS, CACHE_STALE_MAX_SECONDS);
    // A mistyped setting must neither keep addresses for weeks nor mean anything but off when below 0.
    if (seconds > CACHE_STALE_MAX_SECONDS) {
        return CACHE_STALE_MAX_SECONDS;
    }
    return seconds < 0 ? 0 : seconds;
}

void cache_query_init()
{
    Ckov_tmp_str sql;
    sql.set("create table if not exists tbl_query ( ");
    sql.appendStr(" host char(256) not null,");
    sql.appendStr(" rrtype int default 1,");
    sql.appendStr(" ttl int default 0,");
    sql.appendStr(" primary key(host, rrtype)");
    // Rows live for one exchange and are only ever found by their key: keyed by it alone, a mark is one b-tree
    // entry to write and delete, not a row and an index entry.
    sql.appendStr(") without rowid");
    Cdb_query q(cacheDB);
    q.query(sql.c_str());
}

void cache_query_clean()
{
    Cdb_query q(cacheDB);
    if (q.prepare("delete from tbl_query where ttl<=:ttl") != 0) {
        return;
    }
    q.bindInt(":ttl", static_cast<int32_t>(appDuration()));
    q.step();
}

static const Clocal_db_sql kQueryHasSql("select count(*) from tbl_query where host=:host and rrtype=:rrtype");
static const Clocal_db_sql kQuerySetSql("insert into tbl_query (host, rrtype, ttl) values (:host, :rrtype, :ttl)");
static const Clocal_db_sql kQueryDelSql("delete from tbl_query where host=:host and rrtype=:rrtype");

// A blank name counts as pending, so it is never sent upstream.
int cache_query_has(const char* name, int type)
{
    if (KovStrIsBlank(name)) {
        return 1;
    }
    const Cdb_name_key key(name);
    Cdb_query q(cacheDB);
    if (q.prepare(kQueryHasSql) != 0) {
        return 0;
    }
    q.bindStr(":host", key.c_str());
    q.bindInt(":rrtype", type);
    if (q.step() != kDbRow) {
        return 0;
    }
    return q.getRowIntVal(0) > 0 ? 1 : 0;
}

int cache_query_set(const char* name, int type)
{
    const Cdb_name_key key(name);
    Cdb_query q(cacheDB);
    if (q.prepare(kQuerySetSql) != 0) {
        return 1;
    }
    q.bindStr(":host", key.c_str());
    q.bindInt(":rrtype", type);
    q.bindInt(":ttl", static_cast<int32_t>(appDuration() + 4));
    return q.step() == kDbDone ? 0 : 1;
}

int cache_query_del(const char* name, int type)
{
    if (KovStrIsBlank(name)) {
        return 4;
    }
    const Cdb_name_key key(name);
    Cdb_query q(cacheDB);
    if (q.prepare(kQueryDelSql) != 0) {
        return 11;
    }
    q.bindStr(":host", key.c_str());
    q.bindInt(":rrtype", type);
    return q.step() == kDbDone ? 0 : 1;
}

void cache_note_hit(Cdb_query& q, const Clocal_db_sql& updateSql, const char* key, int type, int64_t hits)
{
    if (hits > CACHE_REFRESH_ASKS || q.prepare(updateSql) != 0) {
        return;
    }
    q.bindInt(":hits", static_cast<int32_t>(hits));
    q.bindStr(":host", key);
    q.bindInt(":rrtype", type);
    q.step();
}
