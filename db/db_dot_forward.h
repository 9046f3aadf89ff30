// Raw DoT answers (tbl_dot_forward, memory only): the bytes as received per (name, type), fresh for 60 s.
//
// Rows lapse at rcdttl but stay, marked lapsed by that second, for cache_stale_seconds() more (see
// db_dot_result.h); failure answers are never served once lapsed and go at the first clean-up after it.
#pragma once

#include "db.h"

void cache_dot_forward_init();
void cache_dot_forward_clean();
// Rows kept at most (raw answers are up to 800 bytes each); over the bound, the rows nearest to lapsing go first.
constexpr int64_t CACHE_DOT_FORWARD_MAX_ROWS = 20000;
int cache_dot_forward_trim(int64_t maxRows = CACHE_DOT_FORWARD_MAX_ROWS);
// Seconds a raw answer is fresh.
constexpr int CACHE_DOT_FORWARD_SECONDS = 60;
// An upstream SERVFAIL or REFUSED is kept this many seconds instead, and never stands in as a stale answer: the
// server may answer again at once.
constexpr int CACHE_DOT_FORWARD_FAIL_SECONDS = 5;
// Stores or replaces the row (its lifetime and its count of asks start again): 0 stored; 4 blank name, no data,
// or length above 799; 11 the update cannot be prepared; 1 the update fails.
int cache_dot_forward_set(const char* name, int type, const void* data, int length);
// A fresh row: 0 found, 4 blank name or no buffer, 6 not prepared, 8 no row or a lapsed one, 5 the stored data is
// empty. *refresh as for cache_dot_result_get (never for a failure answer).
int cache_dot_forward_get(const char* name, int type, void* buffer /* 800 bytes */, int* length,
                          bool* refresh = nullptr);
// A row to stand in for an upstream that cannot answer, as cache_dot_result_get_stale; never a failure answer.
int cache_dot_forward_get_stale(const char* name, int type, void* buffer /* 800 bytes */, int* length, int* past);
