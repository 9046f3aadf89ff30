// Pending questions (tbl_query, memory only): a mark lives 4 s on the appDuration clock.
#pragma once

#include "db.h"

#include <cstdint>

// Whole seconds since the first call, on the monotonic clock.
int64_t appDuration();

void cache_query_init();
void cache_query_clean();
int cache_query_has(const char* name, int type);
int cache_query_set(const char* name, int type);
int cache_query_del(const char* name, int type);
