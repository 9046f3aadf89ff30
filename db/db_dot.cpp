// DoT servers: tbl_dot in both databases, the first-start servers, and the server list handed out in turn.
//
// Threads: cache_dot_get runs on the DNS service's threads; db_dot_set, db_dot_del and the list rebuild run on
// the main thread. dotMtx guards the list and its counter (and, for the DoT client pool, node allocation); it is
// never held across a database statement.
#include "db_dot.h"

#include "db_sys.h"

#include "platform/base/kov_str.h"
#include "platform/base/kov_sync.h"
#include "platform/base/kov_sys.h"
#include "platform/upstream/dns_tls_client.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

// The non-blank addresses of the in-memory tbl_dot, whole, and the rotation counter. Every member is guarded by
// dotMtx.
class Cdot_list
{
public:
    Cdot_list();
    ~Cdot_list();
    Cdot_list(const Cdot_list&) = delete;
    Cdot_list& operator=(const Cdot_list&) = delete;

    std::vector<std::string> addrs;
    uint32_t counter = 0;  // advances with each selection from two or more; 0 whenever the list changes
};

// Constructed before dotlist (same file, earlier definition), and constant-initialised, so usable at once.
Ckov_mutex dotMtx;
Cdot_list dotlist;

Cdot_list::Cdot_list()
{
    dotMtx.Take();  // guards dotlist
    addrs.clear();
    counter = 0;
    dotMtx.Give();
}

// Service threads are not stopped at exit and may still ask for a server while static objects go away: the
// strings are freed under the lock, so a late selection finds an empty list rather than freed memory.
Cdot_list::~Cdot_list()
{
    dotMtx.Take();  // guards dotlist
    std::vector<std::string>().swap(addrs);
    counter = 0;
    dotMtx.Give();
}

}  // namespace

void dotLock()
{
    dotMtx.Take();
}

void dotUnlock()
{
    dotMtx.Give();
}

bool isChineseArea()
{
    Elang_opt lang = LANG_OTHER;
    KovGetCurrLanguage(&lang);
    return lang == LANG_CHINESE;
}

static void ldb_dot_create(Clocal_db* db)
{
    Ckov_tmp_str sql;
    sql.set("create table if not exists tbl_dot ( ");
    sql.appendStr(" servAddr char(56) not null,");
    sql.appendStr(" description char(64) default '',");
    sql.appendStr(" primary key(servaddr)");
    sql.appendStr(")");
    Cdb_query q(db);
    q.query(sql.c_str());
}

void local_dot_init_v1()
{
    ldb_dot_create(localDB);
}

void cache_dot_init()
{
    ldb_dot_create(cacheDB);
}

// Only a version of exactly 0 (never set up) writes the first-start servers: a user who deleted every server
// keeps an empty table across restarts.
int local_dot_init()
{
    local_dot_init_v1();
    int version = local_ver_get_version(TBL_ID_DOT);
    if (version == 0) {
        if (isChineseArea()) {
            ldb_dot_set(localDB, "223.5.5.5", "AliDNS DoT");
            ldb_dot_set(localDB, "223.6.6.6", "AliDNS DoT");
        } else {
            ldb_dot_set(localDB, "1.1.1.1", "Cloudflare DoT");
        }
        return local_ver_set(TBL_ID_DOT, 1);
    }
    if (version < 0) {
        return local_ver_set(TBL_ID_DOT, 1);
    }
    return version;
}

int ldb_dot_set(Clocal_db* db, const char* address, const char* description)
{
    Cdb_query q(db);
    bool exists = false;
    if (q.prepare("select count(*) from tbl_dot where servAddr=:servAddr") == 0) {
        q.bindStr(":servAddr", address);
        exists = q.step() == kDbRow && q.getRowIntVal(0) == 1;
    }
    if (!exists) {
        if (q.prepare("insert into tbl_dot (servAddr) values (:servAddr)") != 0) {
            return 5;
        }
        q.bindStr(":servAddr", address);
        if (q.step() != 0) {
            return 5;
        }
    }
    if (q.prepare("update tbl_dot set  description=:description where servAddr=:servAddr") != 0) {
        return 11;
    }
    q.bindStr(":description", description);
    q.bindStr(":servAddr", address);
    return q.step() == 0 ? 0 : 1;
}

int ldb_dot_del(Clocal_db* db, const char* address)
{
    if (KovStrIsBlank(address)) {
        return 4;
    }
    Cdb_query q(db);
    if (q.prepare("delete from tbl_dot where servAddr=:servAddr") != 0) {
        return 11;
    }
    q.bindStr(":servAddr", address);
    return q.step() == 0 ? 0 : 1;
}

int cache_dot_find(const char* address, std::string* description)
{
    Cdb_query q(cacheDB);
    if (q.prepare("select description from tbl_dot where servAddr=:servAddr") != 0) {
        return 8;
    }
    q.bindStr(":servAddr", address);
    if (q.step() != kDbRow) {
        return 8;
    }
    if (description != nullptr) {
        *description = q.getRow(0);
    }
    return 0;
}

int db_dot_set(const char* address, const char* description)
{
    if (ldb_dot_set(cacheDB, address, description) != 0) {
        return 6;
    }
    ldb_dot_set(localDB, address, description);
    cache_dot_load_to_list();
    return 0;
}

int db_dot_del(const char* address)
{
    if (ldb_dot_del(cacheDB, address) != 0) {
        return 6;
    }
    ldb_dot_del(localDB, address);
    cache_dot_load_to_list();
    return 0;
}

void cache_dot_load_all_data()
{
    Cdb_query q(localDB);
    if (q.prepare("select servAddr, description from tbl_dot") != 0) {
        return;
    }
    while (q.step() == kDbRow) {
        ldb_dot_set(cacheDB, q.getRow(0), q.getRow(1));
    }
}

// Empties the list in one locked step and refills it one row per locked step, so a selection during a rebuild
// sees the list as far as it is back (8 when nothing is). The DoT engine is told the new list, so that it looks up
// server names only over servers in it and forgets those deleted.
void cache_dot_load_to_list()
{
    Cdb_query q(cacheDB);
    if (q.prepare("select servAddr from tbl_dot") != 0) {
        return;
    }
    dotLock();  // guards dotlist
    dotlist.addrs.clear();
    dotlist.counter = 0;
    dotUnlock();
    std::vector<std::string> listed;
    while (q.step() == kDbRow) {
        const char* addr = q.getRow(0);
        if (KovStrIsBlank(addr)) {
            continue;
        }
        std::string copy(addr);  // made outside the lock
        listed.push_back(copy);
        dotLock();  // guards dotlist
        dotlist.addrs.push_back(std::move(copy));
        dotlist.counter = 0;
        dotUnlock();
    }
    Cdns_tls_client::setServerList(&listed);
}

void cache_dot_clear_list()
{
    dotLock();  // guards dotlist
    dotlist.addrs.clear();
    dotlist.counter = 0;
    dotUnlock();
}

int cache_dot_get_order(char (*servers)[DNS_SERVER_SIZE], int max, int* count)
{
    *count = 0;
    dotLock();  // guards dotlist
    size_t n = dotlist.addrs.size();
    if (n == 0 || max <= 0) {
        dotUnlock();
        return 8;
    }
    size_t start = n == 1 ? 0 : dotlist.counter % n;
    if (n > 1) {
        dotlist.counter++;
    }
    for (size_t i = 0; i < n && *count < max; ++i) {
        KovCopyStr(servers[*count], dotlist.addrs[(start + i) % n].c_str(), DNS_SERVER_SIZE - 1);
        *count += 1;
    }
    dotUnlock();
    return 0;
}

int cache_dot_get(char* buffer)
{
    dotLock();  // guards dotlist
    size_t n = dotlist.addrs.size();
    if (n == 0) {
        dotUnlock();
        return 8;
    }
    if (n == 1) {
        KovCopyStr(buffer, dotlist.addrs[0].c_str(), DNS_SERVER_SIZE - 1);
    } else {
        KovCopyStr(buffer, dotlist.addrs[dotlist.counter % n].c_str(), DNS_SERVER_SIZE - 1);
        dotlist.counter++;
    }
    dotUnlock();
    return 0;
}
