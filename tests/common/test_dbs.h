// Both database handles on private in-memory databases, every table created, for tests of anything that reads
// or writes the data store.
#pragma once

// Closes any open handles, then opens localDB and cacheDB on ":memory:" with the file's tables (versions 1, no
// first-start servers) and every in-memory table and index, and empties the DoT server list. 0 on success.
int test_dbs_open();
// Deletes both handles (they become null) and empties the DoT server list.
void test_dbs_close();
