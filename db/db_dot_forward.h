// Raw DoT answers (tbl_dot_forward, memory only): the bytes as received per (name, type), kept 60 s.
#pragma once

#include "db.h"

void cache_dot_forward_init();
void cache_dot_forward_clean();
// Rows kept at most (raw answers are up to 800 bytes each); over the bound, the rows nearest to lapsing go first.
constexpr int64_t CACHE_DOT_FORWARD_MAX_ROWS = 20000;
int cache_dot_forward_trim(int64_t maxRows = CACHE_DOT_FORWARD_MAX_ROWS);
// An upstream SERVFAIL or REFUSED is kept this many seconds instead of 60, and never served once lapsed: the
// server may answer again at once (other answers are served until a clean-up removes them).
constexpr int CACHE_DOT_FORWARD_FAIL_SECONDS = 5;
int cache_dot_forward_set(const char* name, int type, const void* data, int length);
int cache_dot_forward_get(const char* name, int type, void* buffer /* 800 bytes */, int* length);
// Drops the rows whose type carries keyBit and whose name is domain or below it on a label boundary, in any
// letter case (the answers of one forwarding rule). 0 done, -1 when the statement fails.
int cache_dot_forward_drop_under(const char* domain, int keyBit);
