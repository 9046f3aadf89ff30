// A look at a database file before it is opened for writing.
#include "local_db_check.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Joins text and detail as "cannot be read: Permission denied", or text alone when detail is
// empty, cut to fit size. Returning 1 lets a caller report and fail in one statement.
static int local_db_cause(char* cause, int size, const char* text, const char* detail)
{
    std::snprintf(cause, static_cast<size_t>(size), "%s%s%s", text, detail[0] != 0 ? ": " : "", detail);
    return 1;
}

int LocalDbCheckFile(const char* path, char* cause, int size)
{
    // Leaves an empty string behind every return of 0; size must be at least 1.
    cause[0] = 0;
    struct stat st = {};
    if (stat(path, &st) != 0) {
        return errno == ENOENT ? 0 : local_db_cause(cause, size, "cannot be reached", std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return local_db_cause(cause, size, "is a folder, not a database file", "");
    }
    // stat follows links, so a link to a regular file passes. Stopping a FIFO here matters, as the
    // open below would block until a writer came.
    if (!S_ISREG(st.st_mode)) {
        return local_db_cause(cause, size, "is not a regular file", "");
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return local_db_cause(cause, size, "cannot be read", std::strerror(errno));
    }
    // Closed before SQLite opens the file, since closing any descriptor of a file drops the
    // process's POSIX locks on it.
    close(fd);
    if (access(path, W_OK) != 0) {
        return local_db_cause(cause, size, "cannot be written", std::strerror(errno));
    }
    if (st.st_size == 0) {
        return 0;  // an empty file is an empty database
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which owns the message, so the text is
        // copied before the close.
        std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return local_db_cause(cause, size, "cannot be opened as a database", why.c_str());
    }
    sqlite3_stmt* stmt = nullptr;
    int bad = 0;
    // A file that is no database, or whose first pages are damaged, fails already to prepare or to step.
    if (sqlite3_prepare_v2(db, "pragma quick_check", -1, &stmt, nullptr) != SQLITE_OK ||
        sqlite3_step(stmt) != SQLITE_ROW) {
        bad = local_db_cause(cause, size, "is not a sound database", sqlite3_errmsg(db));
    } else {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        // Only the first row is read: "ok" alone, or the first problem found.
        std::string verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        if (verdict != "ok") {
            bad = local_db_cause(cause, size, "fails SQLite's check", verdict.c_str());
        }
    }
    // Finalized first, because sqlite3_close refuses a handle with a live statement; a null stmt
    // is harmless.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return bad;
}
