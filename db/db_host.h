// Local hosts (tbl_host) and their longest-suffix lookup with rotation among a name's addresses.
#pragma once

#include "db.h"

#include <cstdint>
#include <string>

int local_host_init();
// Creates tbl_host (three columns) in the file.
void ldb_host_init_v1();
// Keyed write of one (host, address) row into db, description as value: 0, 5, 11 or 1. Leaves revhost alone.
int ldb_host_set(Clocal_db* db, const char* host, const char* address, const char* description);
// Inserts a (host, address) row that the in-memory table does not hold yet, with its description and its revhost
// in the same statement, so no lookup sees it half made: 0, 5 the insert failed (also when the row was there).
int cdb_host_add(const char* host, const char* address, const char* description);
// Sets revhost of that in-memory row: 0 (whatever the update gives), 6 not prepared.
int cdb_host_update_revhost(const char* host, const char* address);
// 0 deleted (also when missing), 4 blank argument, 11 not prepared, 1 the delete failed.
int ldb_host_del(Clocal_db* db, const char* host, const char* address);
void cache_host_init();
void cache_host_init_index_revhost();
void cache_host_load_all_data();
int db_host_set(const char* host, const char* address, const char* description);
int db_host_del(const char* host, const char* address);
// Whether the in-memory table holds this (host, address) pair: 0 with its description (when description is not
// null), 8 not there or the read failed.
int cache_host_find(const char* host, const char* address, std::string* description);
// The same with host compared without regard to letter case (as lookups compare names): 0 with the name as stored
// in *stored and its description (either may be null), 8 none. An exact match comes first when there is one.
int cache_host_find_nocase(const char* host, const char* address, std::string* stored, std::string* description);
// The address of the longest entry that is a suffix of name, taking turns among that entry's addresses. With qtype
// DNS_TYPE_A only IPv4 addresses take turns, with DNS_TYPE_AAAA only IPv6 ones, unless the entry has none of that
// family; any other type (0 included) takes turns among all. 0 found, 8 none (address untouched).
int cache_host_query(const char* name, uint16_t qtype, char* address /* DNS_ADDR_SIZE bytes */);
int cache_host_query(const char* name, char* address /* DNS_ADDR_SIZE bytes */);
// A lookup's hit is added to its row's queryCnt a short while later (in one statement with the other hits of that
// while), or before the table is used here otherwise; this writes the waiting hits now (the service's 2 s
// clean-up, so none waits longer). Any thread.
void cache_host_write_hits();
void reverseHost(char* name /* DNS_NAME_SIZE bytes, in place */);
