// A look at a database file before it is opened for writing: whether it can be used at all.
#pragma once

// 0 when path is a sound database file, an empty one, or missing (a first start creates it). Otherwise 1 with
// the cause in cause (size bytes, NUL-terminated): a folder, not a regular file, unreadable, unwritable, not a
// database, or failing SQLite's quick check. The file is only read, never written or repaired.
int LocalDbCheckFile(const char* path, char* cause, int size);
