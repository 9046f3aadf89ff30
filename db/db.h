// The two databases: localDB on ~/.brellum/config/local.dat and cacheDB in memory. Every table lives in both
// (the caches only in memory); reads use memory, writes go to memory first, then to the file.
//
// Prefixes in db/: db_ a write of a stored table that keeps both databases in step (memory, then the file);
// ldb_ one step on the handle it is given (called for each database in turn); local_ start-up of a table in the
// file (created, brought to the current version); cache_ the in-memory side (creation, loading at start-up, the
// reads, and the writes of the memory-only caches); cdb_ a helper statement on cacheDB alone.
//
// Return codes shared by the data store: 0 success; 1 the final update or delete failed; 4 blank or unusable
// input; 5 a new key row failed to insert; 6 the in-memory database refused or a read failed to prepare;
// 8 nothing found; 11 the update or delete failed to prepare.
#pragma once

#include "platform/dns/dns_types.h"
#include "platform/sqlite/local_db.h"

#include <string>

// Widths of the stored texts, with the NUL; names, addresses and DoT servers take theirs from dns_types.h.
constexpr int DB_DESC_SIZE = 64;  // a host's or a DoT server's description

extern Clocal_db* localDB;
extern Clocal_db* cacheDB;

enum Evesk_tbl_id : int32_t
{
    TBL_ID_VER = 1,
    TBL_ID_HOST = 2,
    TBL_ID_DOT = 3,
    TBL_ID_PARAM = 4,
    TBL_ID_RULE = 5,
};

// Start-up, once on the main thread before any window or service thread exists: opens both databases, brings
// the file's tables to version 1, creates the in-memory tables, copies the rows across, builds the DoT list.
void init_db();
// init_db without opening the file (localDB stays as it is, null at start-up): for a local.dat that must not be
// touched. The in-memory tables start empty, and writes reach memory only.
void init_db_without_file();
// Creates every in-memory table and index on cacheDB, in start-up order (also what tests build on).
void cache_db_create_tables();
// Keeps an answer cache within maxRows: when countSql (a count of the table's rows) gives more, deleteSql (with
// :n, deleting the n rows nearest to lapsing) takes it down to nine tenths of the bound, so a flood of unique
// names trims at most once per clean-up. Returns the rows deleted (0 within bounds or on any failure).
// The key a DNS name is kept under in the caches and the pending table: ASCII letters lowered, as names compare
// without regard to case (RFC 4343), so that a repeat in another case finds the row. Made on the caller's stack
// for any name that fits a DNS name's field (every question's does), so a lookup takes nothing from the heap.
class Cdb_name_key
{
public:
    explicit Cdb_name_key(const char* name);
    const char* c_str() const { return m_long.empty() ? m_short : m_long.c_str(); }

private:
    char m_short[DNS_NAME_SIZE];
    std::string m_long;  // only for a longer text
};
int cdb_trim_table(const char* countSql, const char* deleteSql, int64_t maxRows);
// Both answer caches (parsed and raw): drops the rows whose type carries keyBit and whose name is domain or below
// it on a label boundary, in any letter case (the answers of one forwarding rule). 0 done, -1 when a statement
// fails.
int cache_answers_drop_under(const char* domain, int keyBit);
// Both answer caches: drops every row whose type carries keyBit (all the answers learnt one way, lapsed ones
// too). 0 done, -1 when a statement fails.
int cache_answers_drop_keyed(int keyBit);
// Free pages cacheDB keeps after a clean-up for the rows to come (16 KiB each).
constexpr int CACHE_DB_FREE_PAGES_KEPT = 64;
// After the clean-ups (the task's thread): the pages their deletes freed inside cacheDB, past
// CACHE_DB_FREE_PAGES_KEPT, go back to the system. Returns the pages given back.
int cache_db_release_free_pages();
// Deletes cacheDB, then localDB, each set to null. No statement may be running on either.
void close_db();
// The file half of start-up: creates localDB on ~/.brellum/config/local.dat (directories made when missing).
void init_local_db();
