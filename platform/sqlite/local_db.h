// The local database component: SQL databases by path or in memory, statements with named parameters.
// One handle accepts statements from several threads at once (they run one at a time). Values always reach SQL
// as bound parameters. A file database keeps its journal and full synchronous writes and is created with mode 0600;
// an in-memory one runs without a journal, inside one transaction open for its whole life (no BEGIN, COMMIT or
// ROLLBACK there; releaseFreePages alone ends and begins it again, under the handle's lock).
//
// Inner working: each handle keeps the compiled statements it has released, a few per SQL text, and hands one to
// the next prepare of the same text. A statement is owned by one Cdb_query at a time; it is reset and its bindings
// cleared before it goes back, so reuse is invisible to the caller. A text given as a Clocal_db_sql (a fixed text
// the caller keeps) is found by its number, not looked up by its characters.
// A prepared Cdb_query holds its handle's lock (recursive) until it is released: the statement's binds, steps and
// reads then take that lock once, not once per call, and so do statements prepared one after another on the same
// object. So between prepare and release no code may wait for another thread, or take a lock that another thread
// holds while it prepares on the same handle; and a thread that nests queries on two handles takes the file
// database's before the in-memory one's.
#pragma once

#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;
struct Clocal_db_stmt_cache;
struct Clocal_db_stmt_text;

// A fixed SQL text that the caller keeps for the program's life (a static beside its use): each handle finds its
// idle statements by the text's number, where a plain text is looked up by its characters on every prepare.
class Clocal_db_sql
{
public:
    // leavesWatched: the statement is an UPDATE that never sets the column a row watch reads (watchRows), so its
    // own row changes need not be read for the watch (those its triggers make still are).
    explicit Clocal_db_sql(const char* text, bool leavesWatched = false);
    Clocal_db_sql(const Clocal_db_sql&) = delete;
    Clocal_db_sql& operator=(const Clocal_db_sql&) = delete;
    const char* text() const { return m_text; }

private:
    friend class Clocal_db;
    friend class Cdb_query;
    const char* m_text;
    int m_id;  // unique in the process, from 0
    bool m_leavesWatched;
};

// Runs before a row of the watched table is inserted, updated or deleted by any statement on the handle (triggers'
// included), on the thread running that statement and with the handle's lock held. change says which (kDbRowInsert
// and so on) and rowid is the row's (for an update, as it was); before and after are the text of the watched
// column in the row as it was (null for an insert, or a NULL value) and as it will be (null for a delete, or a
// NULL); columns is the row's count of columns. After a rollback, which takes back changes it was told of without
// a word per row, it runs once with change kDbRowsRolledBack. It must not use the handle.
enum Edb_row_change : int
{
    kDbRowInsert = 0,
    kDbRowUpdate = 1,
    kDbRowDelete = 2,
    kDbRowsRolledBack = 3,
};
using Clocal_db_row_watch = void (*)(void* ctx, Edb_row_change change, int64_t rowid, const char* before,
                                     const char* after, int columns);

class Clocal_db
{
public:
    // ":memory:" opens a private in-memory database; any other text is a file path, created when missing.
    explicit Clocal_db(const char* name);
    virtual ~Clocal_db();
    Clocal_db(const Clocal_db&) = delete;
    Clocal_db& operator=(const Clocal_db&) = delete;

    bool isOpen() const { return m_db != nullptr; }
    sqlite3* handle() const { return m_db; }

    // Virtual-machine steps run by the statements released so far: a count of work that does not depend on the
    // speed of the machine (tests compare it between table sizes).
    int64_t workSteps() const;
    // Rows inserted, changed or deleted through this handle since it opened, by every thread (any thread): a
    // clean-up can tell that nothing was written since its last round.
    int64_t rowsChanged() const;

    // In-memory handle only (any thread): when more than keep pages are free inside the database (rows deleted),
    // cuts the rest off its end and gives their memory back to the system. Returns the pages given back (0 when
    // no more than keep were free, and for a file database).
    int releaseFreePages(int keep);

    // One watch per handle (a new one replaces it; a null fn ends it) on the rows of table, in any of the
    // handle's schemas, and on its column (0 first). Set it before the first statement that may write the table;
    // it sees every change made from then on. False when this SQLite cannot watch rows (nothing is watched then).
    bool watchRows(const char* table, int column, Clocal_db_row_watch fn, void* ctx);
    // Whether the handle's watch is fn with ctx. Call with the handle held (Cdb_query::hold).
    bool watches(Clocal_db_row_watch fn, const void* ctx) const;

private:
    friend class Cdb_query;
    // A statement for sql, reused or freshly compiled; null on failure with *rc set (non-zero). *text: where a
    // reused statement goes back to (null for a fresh one).
    sqlite3_stmt* takeStmt(const char* sql, int* rc, Clocal_db_stmt_text** text);
    sqlite3_stmt* takeStmt(const Clocal_db_sql& sql, int* rc, Clocal_db_stmt_text** text);
    // Takes back a statement from takeStmt: reset, bindings cleared, kept for reuse or finalized.
    void giveStmt(sqlite3_stmt* stmt, const char* sql, Clocal_db_stmt_text* text);

    sqlite3* m_db = nullptr;
    Clocal_db_stmt_cache* m_cache = nullptr;  // owned; null when the handle did not open
    bool m_memory = false;                    // ":memory:", in its lifelong transaction
};

// What Cdb_query::step() returns besides a failure.
constexpr int kDbRow = 14;  // a row is current
constexpr int kDbDone = 0;  // the statement has run to its end

class Cdb_query
{
public:
    explicit Cdb_query(Clocal_db* db);
    ~Cdb_query();  // releases the statement
    Cdb_query(const Cdb_query&) = delete;
    Cdb_query& operator=(const Cdb_query&) = delete;

    // Runs a statement without parameters or rows (table and index creation). 0 on success.
    int query(const char* sql);
    // 0 on success, anything else on failure (also for a null or closed handle).
    int prepare(const char* sql);
    int prepare(const Clocal_db_sql& sql);
    // Takes the handle's lock without a statement (kept through later prepares, given up by release): what the
    // caller reads of its own state kept in step with the handle's rows (see watchRows) holds still meanwhile.
    // 0 held, anything else a null or closed handle.
    int hold();
    // Bind by name with its colon (":host"); a name used twice in the statement is one parameter. 0 on success.
    int bindStr(const char* name, const char* text);
    int bindInt(const char* name, int64_t value);
    int bindBlob(const char* name, const void* data, int length);
    // kDbRow a row is current, kDbDone done (success for insert, update, delete), anything else a failure.
    int step();
    // Column text of the current row ("" for NULL), valid until the next step or the release.
    const char* getRow(int column);
    int64_t getRowIntVal(int column);
    // Copies at most size bytes of a blob column into buffer; returns the number copied (0 or less: nothing).
    int getRowBlob(int column, void* buffer, int size);
    // Releases the statement so the object can prepare another.
    void release();

private:
    int paramIndex(const char* name) const;
    int lock();            // 0 held; the handle's lock, once per object
    int prepared(int rc);  // after takeStmt
    void dropStmt();       // the statement goes back; the handle's lock stays with this object
    void unlock();

    Clocal_db* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_locked = false;                  // this object holds the handle's lock
    bool m_cached = false;                  // the statement came from the handle's cache and goes back to it
    bool m_leavesWatched = false;           // from its Clocal_db_sql
    Clocal_db_stmt_text* m_text = nullptr;  // the cache's entry for its SQL text, when it came from there
    // Bound texts are copied here and bound without a copy of SQLite's own; the statement's bindings are
    // cleared before this object lets it go, so none outlives the copy.
    char m_bindBuf[512];
    int m_bindUsed = 0;
};
