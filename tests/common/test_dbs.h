// Both database handles on private in-memory databases, every table created, for tests of anything that reads
// or writes the data store.
#pragma once

#include <string>
#include <vector>

class Clocal_db;

// Closes any open handles, then opens localDB and cacheDB on ":memory:" with the file's tables (versions 1, no
// first-start servers) and every in-memory table and index, and empties the DoT server list and the rule set. 0 on
// success.
int test_dbs_open();
// Deletes both handles (they become null) and empties the DoT server list and the rule set.
void test_dbs_close();
// Every row of sql (no parameters) on db, the first columns texts of each joined by "|"; empty when it fails.
std::vector<std::string> test_db_rows(Clocal_db* db, const char* sql, int columns);
// With the test clock on: advances it in 1 ms steps until appDuration has just turned to a new second, so
// later whole-second steps land at known points of the caches' clock.
void test_dbs_align_to_second();
