// Parsed DoT results (tbl_dot_result, memory only): an address text and its TTL per (name, type).
#pragma once

#include "db.h"

void cache_dot_result_init();
void cache_dot_result_clean();
int cache_dot_result_set(const char* name, int type, int rcode, const char* address, int ttl);
int cache_dot_result_get(const char* name, int type, char* address /* 44 bytes */, int* ttl);
