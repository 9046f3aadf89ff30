// The two database handles and the start-up and shut-down of the data store.
#include "db.h"

#include "app/comm.h"
#include "db_dot.h"
#include "db_dot_forward.h"
#include "db_dot_result.h"
#include "db_host.h"
#include "db_param.h"
#include "db_query.h"
#include "db_rule.h"
#include "db_sys.h"
#include "platform/base/kov_str.h"

#include <cstdio>
#include <cstring>
#include <new>

// Both handles are created with new during start-up and owned here until close_db deletes them.
Clocal_db* localDB = nullptr;
Clocal_db* cacheDB = nullptr;

void init_local_db()
{
    Ckov_tmp_str path;
    getConfigFile(path);
    // With nothrow, running out of memory leaves localDB null instead of throwing.
    localDB = new (std::nothrow) Clocal_db(path.c_str());
}

void cache_db_create_tables()
{
    cache_host_init();
    cache_host_init_index_revhost();
    cache_dot_init();
    cache_param_init();
    cache_rule_init();
    cache_query_init();
    cache_dot_result_init();
    cache_dot_forward_init();
}

// Step results are not examined: a database that cannot be used shows up later as statements that fail, and
// start-up always runs to the end.
void init_db()
{
    init_local_db();
    init_db_without_file();
}

void init_db_without_file()
{
    // The version table comes first because the table set-ups after it read and write their
    // version there, as local_dot_init does.
    local_ver_init();
    local_host_init();
    local_dot_init();
    local_param_init();
    local_rule_init();

    cacheDB = new (std::nothrow) Clocal_db(":memory:");
    cache_db_create_tables();

    // Loading needs both sides ready: rows are read from the file's tables and written into the
    // in-memory ones just created.
    cache_host_load_all_data();
    cache_dot_load_all_data();
    cache_param_load_all_data();
    cache_rule_load_all_data();

    // Must follow the loads, since the list is built from the in-memory tbl_dot.
    cache_dot_load_to_list();
}

Cdb_name_key::Cdb_name_key(const char* name)
{
    if (name == nullptr) {
        name = "";
    }
    const size_t len = std::strlen(name);
    char* key = m_short;
    // A text exactly as long as m_short also goes to m_long, because the NUL would not fit. m_long
    // is then non-empty, which is how c_str() chooses between the two.
    if (len >= sizeof(m_short)) {
        m_long.assign(name, len);
        key = &m_long[0];
    }
    for (size_t i = 0; i < len; ++i) {
        const char c = name[i];
        key[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (key == m_short) {
        m_short[len] = 0;
    }
}

int cdb_trim_table(const char* countSql, const char* deleteSql, int64_t maxRows)
{
    Cdb_query q(cacheDB);
    if (q.prepare(countSql) != 0 || q.step() != kDbRow) {
        return 0;
    }
    int64_t rows = q.getRowIntVal(0);
    if (rows <= maxRows) {
        return 0;
    }
    // For maxRows 1000 and 1050 rows, the target is 900, so 150 rows go. At exactly 1000 nothing
    // is deleted.
    int64_t excess = rows - maxRows * 9 / 10;
    if (q.prepare(deleteSql) != 0) {
        return 0;
    }
    q.bindInt(":n", excess);
    // The result is the number asked for, not a count read back from the database.
    return q.step() == kDbDone ? static_cast<int>(excess) : 0;
}

// The two answer caches keep the same key columns, so one statement shape serves both.
static const char* const kAnswerTables[] = {"tbl_dot_result", "tbl_dot_forward"};

int cache_answers_drop_under(const char* domain, int keyBit)
{
    // A blank domain deletes nothing and still counts as success.
    if (KovStrIsBlank(domain)) {
        return 0;
    }
    int rc = 0;
    for (const char* table : kAnswerTables) {
        char sql[256];
        // The name's end is compared whole, not with LIKE, whose _ and % would match more than the domain.
        snprintf(sql, sizeof sql,
                 "delete from %s where (rrtype & :bit) != 0 and (lower(host) = :d or "
                 "substr(lower(host), -length(:d) - 1) = '.' || :d)",
                 table);
        Cdb_query q(cacheDB);
        if (q.prepare(sql) != 0) {
            rc = -1;
            // A failure in one table is remembered in rc, but the other table is still cleared.
            continue;
        }
        q.bindInt(":bit", keyBit);
        q.bindStr(":d", domain);
        if (q.step() != kDbDone) {
            rc = -1;
        }
    }
    return rc;
}

int cache_answers_drop_keyed(int keyBit)
{
    int rc = 0;
    for (const char* table : kAnswerTables) {
        char sql[96];
        // The table name is formatted in because SQL parameters can stand for values, not table
        // names. A keyBit of 0 would match no row.
        snprintf(sql, sizeof sql, "delete from %s where (rrtype & :bit) != 0", table);
        Cdb_query q(cacheDB);
        if (q.prepare(sql) != 0) {
            rc = -1;
            continue;
        }
        q.bindInt(":bit", keyBit);
        if (q.step() != kDbDone) {
            rc = -1;
        }
    }
    return rc;
}

int cache_db_release_free_pages()
{
    return cacheDB != nullptr ? cacheDB->releaseFreePages(CACHE_DB_FREE_PAGES_KEPT) : 0;
}

void close_db()
{
    // Nulling each handle after its delete makes a second call do nothing.
    if (cacheDB != nullptr) {
        delete cacheDB;
        cacheDB = nullptr;
    }
    if (localDB != nullptr) {
        delete localDB;
        localDB = nullptr;
    }
}
