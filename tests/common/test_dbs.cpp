// Both database handles on private in-memory databases, every table created.
#include "test_dbs.h"

#include "db/db.h"
#include "db/db_dot.h"
#include "db/db_dot_forward.h"
#include "db/db_dot_result.h"
#include "db/db_host.h"
#include "db/db_param.h"
#include "db/db_query.h"
#include "db/db_rule.h"
#include "db/db_sys.h"

#include "platform/base/kov_time.h"

#include <initializer_list>
#include <new>

// Gives a test a fresh pair of in-memory databases and lets it read rows back as text. Opening
// first closes whatever an earlier test left, and both opening and closing reset the DoT list and
// rule set separately from the handles. A failed open leaves its handles set until the next open
// or close.
int test_dbs_open()
{
    test_dbs_close();
    localDB = new (std::nothrow) Clocal_db(":memory:");
    cacheDB = new (std::nothrow) Clocal_db(":memory:");
    if (localDB == nullptr || cacheDB == nullptr || !localDB->isOpen() || !cacheDB->isOpen()) {
        return 1;
    }
    ldb_ver_init_v1();
    ldb_host_init_v1();
    local_dot_init_v1();
    local_param_init_v1();
    local_rule_init_v1();
    for (Evesk_tbl_id id : {TBL_ID_VER, TBL_ID_HOST, TBL_ID_DOT, TBL_ID_PARAM, TBL_ID_RULE}) {
        if (local_ver_set(id, 1) != 0) {
            return 1;
        }
    }
    cache_db_create_tables();
    cache_dot_clear_list();
    cache_rule_clear_set();
    return 0;
}

void test_dbs_close()
{
    close_db();
    cache_dot_clear_list();
    cache_rule_clear_set();
}

std::vector<std::string> test_db_rows(Clocal_db* db, const char* sql, int columns)
{
    std::vector<std::string> out;
    Cdb_query q(db);
    if (q.prepare(sql) != 0) {
        return out;
    }
    while (q.step() == kDbRow) {
        std::string row;
        for (int c = 0; c < columns; ++c) {
            // The separator precedes each column but the first, so two columns give "1|1".
            row += (c ? "|" : "") + std::string(q.getRow(c));
        }
        out.push_back(row);
    }
    return out;
}

void test_dbs_align_to_second()
{
    int64_t start = appDuration();
    // The 1100 steps cover more than one second, so a turn is reached from any start (750 steps
    // from 250 ms past a second), and the loop still ends if the clock does not move.
    for (int i = 0; i < 1100 && appDuration() == start; ++i) {
        KovTestClockAdvanceMs(1);
    }
}
