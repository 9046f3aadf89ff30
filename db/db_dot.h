// DoT servers (tbl_dot) and the in-memory server list handed out in turn, guarded by dotLock/dotUnlock.
#pragma once

#include "db.h"

#include <string>

int local_dot_init();
// Creates tbl_dot in the file.
void local_dot_init_v1();
// Keyed write of one server into db (the address is not tested for blankness): 0, 5, 11 or 1.
int ldb_dot_set(Clocal_db* db, const char* address, const char* description);
// 0 deleted (also when missing), 4 blank address, 11 not prepared, 1 the delete failed.
int ldb_dot_del(Clocal_db* db, const char* address);
void cache_dot_init();
void cache_dot_load_all_data();
void cache_dot_load_to_list();
int db_dot_set(const char* address, const char* description);
int db_dot_del(const char* address);
// Whether the in-memory table holds this server: 0 with its description (when description is not null), 8 not
// there or the read failed.
int cache_dot_find(const char* address, std::string* description);
int cache_dot_get(char* buffer /* DNS_SERVER_SIZE bytes */);
// The servers for one question: up to max of the list, starting where cache_dot_get would (the rotation
// advances the same way) and going on in list order. 0 with *count set, or 8 when the list is empty.
int cache_dot_get_order(char (*servers)[DNS_SERVER_SIZE], int max, int* count);
// Empties the server list without touching a database (test set-ups; the list otherwise follows tbl_dot).
void cache_dot_clear_list();
void dotLock();
void dotUnlock();
bool isChineseArea();
