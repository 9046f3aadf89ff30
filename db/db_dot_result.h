// Parsed DoT results (tbl_dot_result, memory only): an address text and its TTL per (name, type).
#pragma once

#include "db.h"
#include "platform/dns/dns_types.h"

void cache_dot_result_init();
void cache_dot_result_clean();
// Rows kept at most: every program start fills the cache from nothing, and a flood of unique names must not
// grow memory for as long as the answers' TTLs (up to an hour). About 140 bytes each.
constexpr int64_t CACHE_DOT_RESULT_MAX_ROWS = 50000;
// Over the bound, drops the rows nearest to lapsing (see cdb_trim_table); returns the rows dropped.
int cache_dot_result_trim(int64_t maxRows = CACHE_DOT_RESULT_MAX_ROWS);
int cache_dot_result_set(const char* name, int type, int rcode, const char* address, int ttl);
int cache_dot_result_get(const char* name, int type, char* address /* DNS_ADDR_SIZE bytes */, int* ttl);
// Drops the rows whose type carries keyBit and whose name is domain or below it on a label boundary, in any
// letter case (the answers of one forwarding rule). 0 done, -1 when the statement fails.
int cache_dot_result_drop_under(const char* domain, int keyBit);
