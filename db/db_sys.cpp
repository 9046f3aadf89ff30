// Table versions: tbl_ver in the file, one row per versioned table.
#include "db_sys.h"

#include "platform/base/kov_str.h"

// Keeps one version number per table in localDB, so that set-up code can tell a first run from a
// later one. The table must exist before a version is read or written, so local_ver_init creates
// it first and then records version 1 for tbl_ver itself if none is stored. Other tables, such as
// the one set up by local_rule_init, follow the same pattern of reading and then setting.
void ldb_ver_init_v1()
{
    Ckov_tmp_str sql;
    sql.set("create table if not exists tbl_ver (");
    sql.appendStr(" table_id int primary key,");
    sql.appendStr(" version int default 0");
    sql.appendStr(" )");
    Cdb_query q(localDB);
    q.query(sql.c_str());
}

// 0 also when there is no row or the read fails: the table then counts as never set up.
int local_ver_get_version(Evesk_tbl_id id)
{
    Cdb_query q(localDB);
    if (q.prepare("select version from tbl_ver where table_id=:tblid") != 0) {
        return 0;
    }
    q.bindInt(":tblid", id);
    if (q.step() != kDbRow) {
        return 0;
    }
    return static_cast<int>(q.getRowIntVal(0));
}

int local_ver_set(Evesk_tbl_id id, int version)
{
    Cdb_query q(localDB);
    bool exists = false;
    if (q.prepare("select * from tbl_ver where table_id=:tblid") == 0) {
        q.bindInt(":tblid", id);
        exists = q.step() == kDbRow;
    }
    q.release();
    if (!exists) {
        // Inserts the id alone, which leaves version at its default 0; the update below then
        // serves new and existing rows alike.
        if (q.prepare("insert into tbl_ver(table_id) values(:tblid)") != 0) {
            return -1;
        }
        q.bindInt(":tblid", id);
        if (q.step() != kDbDone) {
            return -1;
        }
        q.release();
    }
    if (q.prepare("update tbl_ver set version=:version where table_id=:tblid") == 0) {
        q.bindInt(":version", version);
        q.bindInt(":tblid", id);
        q.step();
    }
    return 0;
}

int local_ver_init()
{
    ldb_ver_init_v1();
    int version = local_ver_get_version(TBL_ID_VER);
    if (version <= 0) {
        return local_ver_set(TBL_ID_VER, 1);
    }
    return version;
}
