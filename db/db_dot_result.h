// Parsed DoT results (tbl_dot_result, memory only): an address text and its TTL per (name, type).
#pragma once

#include "db.h"
#include "platform/dns/dns_types.h"

// Rows lapse at rcdttl but stay, marked lapsed by that second, for cache_stale_seconds() more: the clean-up
// deletes them then, the trim (rows nearest to lapsing first) takes the lapsed ones before any fresh one.
// hits counts the asks answered from a row, up to CACHE_REFRESH_ASKS; stale_ok 0 marks a row never to be served
// as a stale answer.
void cache_dot_result_init();
void cache_dot_result_clean();
// Rows kept at most: every program start fills the cache from nothing, and a flood of unique names must not
// grow memory for as long as the answers' TTLs (up to an hour). About 140 bytes each.
constexpr int64_t CACHE_DOT_RESULT_MAX_ROWS = 50000;
// Over the bound, drops the rows nearest to lapsing (see cdb_trim_table); returns the rows dropped.
int cache_dot_result_trim(int64_t maxRows = CACHE_DOT_RESULT_MAX_ROWS);
// Stores or replaces the row (its lifetime and its count of asks start again).
int cache_dot_result_set(const char* name, int type, int rcode, const char* address, int ttl);
// A fresh row: 0 found, 4 blank name, 6 not prepared, 8 no row or a lapsed one (lapsed rows are kept only for
// cache_dot_result_get_stale), 5 a row whose dnsttl is below 1 or whose ipaddr is blank. Each hit counts as an
// ask of the row; *refresh, when given, says whether the row is due to be asked upstream again before it lapses
// (see CACHE_REFRESH_ASKS).
int cache_dot_result_get(const char* name, int type, char* address /* DNS_ADDR_SIZE bytes */, int* ttl,
                         bool* refresh = nullptr);
// A row to stand in for an upstream that cannot answer: fresh, or lapsed less than cache_stale_seconds() ago.
// *past: whole seconds since it lapsed (0 when fresh). 0 found, 4 blank name, 6 not prepared, 8 none or stale
// answers are off.
int cache_dot_result_get_stale(const char* name, int type, char* address /* DNS_ADDR_SIZE bytes */, int* past);
