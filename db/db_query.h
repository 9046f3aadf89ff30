// Pending questions (tbl_query, memory only): a mark lives 4 s on the appDuration clock.
#pragma once

#include "db.h"

#include <cstdint>

// Whole seconds since the first call, on the monotonic clock.
int64_t appDuration();

// How long a lapsed answer is kept in the answer caches to stand in for an upstream that cannot answer (a stale
// answer): the PARAM_ID_STALE_SECONDS setting, a day when it is not set, never more than a day; 0 keeps none.
// Seconds. Any thread.
constexpr int CACHE_STALE_MAX_SECONDS = 86400;
int cache_stale_seconds();

// A cached row asked this many times (the ask at hand included) with less than a tenth of its time left is due
// to be asked upstream again in the background, so that its next askers find it fresh; a row nobody asks again
// just lapses. left and life in seconds.
constexpr int CACHE_REFRESH_ASKS = 2;
inline bool cache_refresh_due(int64_t asks, int64_t left, int64_t life)
{
    return asks >= CACHE_REFRESH_ASKS && left > 0 && left * 10 < life;
}
// After a hit on an answer cache's row (key, type), its hits become `hits`, counted only up to CACHE_REFRESH_ASKS
// so that a popular row costs no write per hit. updateSql binds :hits, :host and :rrtype. Reuses q.
void cache_note_hit(Cdb_query& q, const Clocal_db_sql& updateSql, const char* key, int type, int64_t hits);

void cache_query_init();
void cache_query_clean();
int cache_query_has(const char* name, int type);
int cache_query_set(const char* name, int type);
int cache_query_del(const char* name, int type);
