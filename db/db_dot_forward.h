// Raw DoT answers (tbl_dot_forward, memory only): the bytes as received per (name, type), kept 60 s.
#pragma once

#include "db.h"

void cache_dot_forward_init();
void cache_dot_forward_clean();
int cache_dot_forward_set(const char* name, int type, const void* data, int length);
int cache_dot_forward_get(const char* name, int type, void* buffer /* 800 bytes */, int* length);
