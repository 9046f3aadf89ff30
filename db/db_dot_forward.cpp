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
    sql.appendStr(" primary key(host, rrtype)");
    sql.appendStr(")");
    Cdb_query q(cacheDB);
    q.query(sql.c_str());
}

void cache_dot_forward_clean()
{
    Cdb_query q(cacheDB);
    if (q.prepare("delete from tbl_dot_forward where rcdttl<=:rcdttl") != 0) {
        return;
    }
    q.bindInt(":rcdttl", static_cast<int32_t>(appDuration()));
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

// The replay buffer holds 800 bytes, so at most 799 are stored; an empty answer is no answer.
// A new row is inserted with its values: a bare key row would carry rcdttl 0 until the update, and a clean-up
// running in between would delete it, losing the store. An existing row is updated and its lifetime restarts.
int cache_dot_forward_set(const char* name, int type, const void* data, int length)
{
    if (KovStrIsBlank(name) || data == nullptr || length <= 0 || length > 799) {
        return 4;
    }
    const int lifetime = is_failure_answer(data, length) ? CACHE_DOT_FORWARD_FAIL_SECONDS : 60;
    int32_t rcdttl = static_cast<int32_t>(appDuration() + lifetime);
    Cdb_query q(cacheDB);
    bool exists = false;
    if (q.prepare("select count(*) from tbl_dot_forward where host=:host and rrtype=:rrtype") == 0) {
        q.bindStr(":host", name);
        q.bindInt(":rrtype", type);
        exists = q.step() == kDbRow && q.getRowIntVal(0) == 1;
    }
    if (!exists && q.prepare("insert into tbl_dot_forward (host, rrtype, dnsdata, rcdttl) values (:host, :rrtype, "
                             ":dnsdata, :rcdttl)") == 0) {
        q.bindStr(":host", name);
        q.bindInt(":rrtype", type);
        q.bindBlob(":dnsdata", data, length);
        q.bindInt(":rcdttl", rcdttl);
        if (q.step() == 0) {
            return 0;
        }
    }
    if (q.prepare("update tbl_dot_forward set  dnsdata=:dnsdata, rcdttl=:rcdttl where host=:host and "
                  "rrtype=:rrtype") != 0) {
        return 11;
    }
    q.bindBlob(":dnsdata", data, length);
    q.bindInt(":rcdttl", rcdttl);
    q.bindStr(":host", name);
    q.bindInt(":rrtype", type);
    return q.step() == 0 ? 0 : 1;
}

int cache_dot_forward_get(const char* name, int type, void* buffer, int* length)
{
    if (KovStrIsBlank(name) || buffer == nullptr) {
        return 4;
    }
    Cdb_query q(cacheDB);
    if (q.prepare("select dnsdata, rcdttl from tbl_dot_forward where host=:host and rrtype=:rrtype") != 0) {
        return 6;
    }
    q.bindStr(":host", name);
    q.bindInt(":rrtype", type);
    if (q.step() != kDbRow) {
        return 8;
    }
    int copied = q.getRowBlob(0, buffer, 799);
    if (copied <= 0) {
        return 5;
    }
    if (is_failure_answer(buffer, copied) && q.getRowIntVal(1) <= appDuration()) {
        return 8;  // a failure lapsed: ask again rather than repeat it until the minute's clean-up
    }
    if (length != nullptr) {
        *length = copied;
    }
    return 0;
}

int cache_dot_forward_drop_under(const char* domain, int keyBit)
{
    if (KovStrIsBlank(domain)) {
        return 0;
    }
    Cdb_query q(cacheDB);
    // The name's end is compared whole, not with LIKE, whose _ and % would match more than the domain.
    if (q.prepare("delete from tbl_dot_forward where (rrtype & :bit) != 0 and (lower(host) = :d or "
                  "substr(lower(host), -length(:d) - 1) = '.' || :d)") != 0) {
        return -1;
    }
    q.bindInt(":bit", keyBit);
    q.bindStr(":d", domain);
    return q.step() == kDbDone ? 0 : -1;
}
