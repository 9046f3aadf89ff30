// Integer-keyed text parameters (tbl_param), in both databases.
#pragma once

#include "db.h"

constexpr int DB_PARAM_SIZE = 64;  // a parameter's text, 63 characters and the NUL

enum Etbl_param_id : int32_t
{
    PARAM_ID_NONE = 0,
    PARAM_ID_LOG_FILE_CAP = 1,       // bytes a day's log file may grow to; missing or not above 0: the default
    PARAM_ID_STALE_SECONDS = 2,      // seconds a lapsed answer is kept to stand in for a failed upstream; 0: never
    PARAM_ID_NETWORK_RULES_OFF = 3,  // 1: the local network's own domains (NetworkManager, not a VPN) make no rules
    PARAM_ID_MAIN_GEOMETRY = 10,     // the main window's "x,y,width,height,maximised,tab" at the last quit
};

int local_param_init();
// Creates tbl_param in the file.
void local_param_init_v1();
// Keyed write of one parameter into db: 0, 5 key row not inserted, 11 update not prepared, 1 update failed.
int ldb_param_set(Clocal_db* db, Etbl_param_id id, const char* text);
void cache_param_init();
void cache_param_load_all_data();
int db_param_set(Etbl_param_id id, const char* text);
int db_param_set_int(Etbl_param_id id, int value);
int db_param_get(Etbl_param_id id, char* buffer /* DB_PARAM_SIZE bytes */);
int db_param_get_int(Etbl_param_id id);
// The parameter as an integer, or fallback when it has no row (an unreadable text still gives 0).
int db_param_get_int_or(Etbl_param_id id, int fallback);
