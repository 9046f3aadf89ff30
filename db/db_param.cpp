// Integer-keyed text parameters: tbl_param in both databases, read from memory.
#include "db_param.h"

#include "db_sys.h"

#include "platform/base/kov_str.h"

// Same text in the file and in memory.
static void ldb_param_create(Clocal_db* db)
{
    Ckov_tmp_str sql;
    sql.set("create table if not exists tbl_param ( ");
    sql.appendStr(" id int default 0,");
    sql.appendStr(" param char(64) default '',");
    sql.appendStr(" primary key(id)");
    sql.appendStr(")");
    Cdb_query q(db);
    q.query(sql.c_str());
}

void local_param_init_v1()
{
    ldb_param_create(localDB);
}

int local_param_init()
{
    // The table is created before the version is looked at, so it exists whichever way this
    // returns. A version of 0 or less is recorded as 1, and the result is then that of
    // local_ver_set.
    local_param_init_v1();
    int version = local_ver_get_version(TBL_ID_PARAM);
    if (version <= 0) {
        return local_ver_set(TBL_ID_PARAM, 1);
    }
    return version;
}

void cache_param_init()
{
    ldb_param_create(cacheDB);
}

int ldb_param_set(Clocal_db* db, Etbl_param_id id, const char* text)
{
    // Makes sure the key row exists, then updates it, so new and known parameters share the same
    // final write.
    Cdb_query q(db);
    bool exists = false;
    if (q.prepare("select count(*) from tbl_param where id=:id") == 0) {
        q.bindInt(":id", id);
        // id is the primary key, so the count is 0 or 1. A count that could not be read is taken
        // as no row, and the insert is tried.
        exists = q.step() == kDbRow && q.getRowIntVal(0) == 1;
    }
    // One query object serves three statements in turn; each is released before the next is
    // prepared.
    q.release();
    if (!exists) {
        if (q.prepare("insert into tbl_param (id) values (:id)") != 0) {
            return 5;
        }
        q.bindInt(":id", id);
        if (q.step() != kDbDone) {
            return 5;
        }
        q.release();
    }
    if (q.prepare("update tbl_param set param=:param where id=:id") != 0) {
        return 11;
    }
    q.bindStr(":param", text);
    q.bindInt(":id", id);
    return q.step() == kDbDone ? 0 : 1;
}

// Memory first: when it refuses, the file is left as it was, so memory never lags behind the file.
int db_param_set(Etbl_param_id id, const char* text)
{
    if (ldb_param_set(cacheDB, id, text) != 0) {
        return 6;
    }
    ldb_param_set(localDB, id, text);
    return 0;
}

int db_param_set_int(Etbl_param_id id, int value)
{
    // Integers are stored as text in the same column, so db_param_get can read them as well.
    char text[DB_PARAM_SIZE] = {};
    KovIntToStr(value, text, sizeof(text));
    return db_param_set(id, text);
}

int db_param_get(Etbl_param_id id, char* buffer)
{
    Cdb_query q(cacheDB);
    // Reads memory only. buffer is left untouched on 6 (not prepared) and on 8 (no row), so
    // callers must look at the result before using it.
    if (q.prepare("select param from tbl_param where id=:id") != 0) {
        return 6;
    }
    q.bindInt(":id", id);
    if (q.step() != kDbRow) {
        return 8;
    }
    KovCopyStr(buffer, q.getRow(0), DB_PARAM_SIZE - 1);
    return 0;
}

int db_param_get_int(Etbl_param_id id)
{
    char text[DB_PARAM_SIZE] = {};
    if (db_param_get(id, text) != 0) {
        // A missing parameter and a stored 0 look the same here; db_param_get_int_or tells them
        // apart.
        return 0;
    }
    return KovStrToInt(text);
}

int db_param_get_int_or(Etbl_param_id id, int fallback)
{
    char text[DB_PARAM_SIZE] = {};
    if (db_param_get(id, text) != 0) {
        // Also given when the read itself fails, not just when the row is missing.
        return fallback;
    }
    return KovStrToInt(text);
}

void cache_param_load_all_data()
{
    // Both tables must exist by now. Rows are written over those with the same id in memory; other
    // rows there stay.
    Cdb_query q(localDB);
    if (q.prepare("select id, param from tbl_param") != 0) {
        return;
    }
    while (q.step() == kDbRow) {
        ldb_param_set(cacheDB, static_cast<Etbl_param_id>(q.getRowIntVal(0)), q.getRow(1));
    }
}
