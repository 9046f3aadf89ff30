// Local hosts (tbl_host) and their longest-suffix lookup with rotation among a name's addresses.
#pragma once

#include "db.h"

int local_host_init();
void cache_host_init();
void cache_host_init_index_revhost();
void cache_host_load_all_data();
int db_host_set(const char* host, const char* address, const char* description);
int db_host_del(const char* host, const char* address);
int cache_host_query(const char* name, char* address /* 44 bytes */);
void reverseHost(char* name /* 256 bytes, in place */);
