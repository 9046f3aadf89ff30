// DoT servers (tbl_dot) and the in-memory server list handed out in turn, guarded by dotLock/dotUnlock.
#pragma once

#include "db.h"

int local_dot_init();
void cache_dot_init();
void cache_dot_load_all_data();
void cache_dot_load_to_list();
int db_dot_set(const char* address, const char* description);
int db_dot_del(const char* address);
int cache_dot_get(char* buffer /* 56 bytes */);
void dotLock();
void dotUnlock();
bool isChineseArea();
