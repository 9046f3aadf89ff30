// The local database component on SQLite: handles, statements, and the per-handle reuse of compiled statements.
#include "local_db.h"

#include "platform/base/kov_str.h"
#include "platform/base/kov_sync.h"
#include "platform/base/kov_sys.h"

// The row watch reads each changed row's column before and after; the system's SQLite is built with it.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kIdlePerText = 8;    // idle statements kept per SQL text; more are finalized
constexpr size_t kMaxTexts = 256;     // distinct SQL texts kept; the program uses a few dozen fixed ones
constexpr int kBusyTimeoutMs = 2000;  // another process holding the file's lock briefly
constexpr int kLockSpins = 256;       // tries before a waiter sleeps: a statement holds the lock a few microseconds

// Takes a handle's lock. Statements hold it for microseconds; sleeping in the kernel and being woken costs more
// than that, and a queue of sleepers hands the lock on one wake at a time, so a waiter first spins a little.
void local_db_lock(sqlite3_mutex* m)
{
    for (int i = 0; i < kLockSpins; ++i) {
        if (sqlite3_mutex_try(m) == SQLITE_OK) {
            return;
        }
        KovCpuRelax();
    }
    sqlite3_mutex_enter(m);
}

}  // namespace

// One SQL text and its idle statements; the cache's key views the text kept here, so a lookup by the caller's
// text copies nothing. Entries live as long as the handle, so a statement remembers where it goes back to.
struct Clocal_db_stmt_text
{
    std::string sql;
    std::vector<sqlite3_stmt*> stmts;
};

// Every statement is taken and given back under the handle's lock (Cdb_query takes it first), so that lock
// guards idle, byId, every entry's stmts and the watch.
struct Clocal_db_stmt_cache
{
    std::unordered_map<std::string_view, std::unique_ptr<Clocal_db_stmt_text>> idle;  // plain texts
    std::vector<std::unique_ptr<Clocal_db_stmt_text>> byId;                           // by Clocal_db_sql's number
    std::atomic<int64_t> steps{0};
    std::string watchTable;
    int watchColumn = 0;
    Clocal_db_row_watch watch = nullptr;
    void* watchCtx = nullptr;
    bool stepLeavesWatched = false;  // the statement being stepped is a Clocal_db_sql that leaves the column
};

static std::atomic<int> g_sqlIds{0};

Clocal_db_sql::Clocal_db_sql(const char* text, bool leavesWatched)
    : m_text(text), m_id(g_sqlIds.fetch_add(1)), m_leavesWatched(leavesWatched)
{
}

// SQLite leaves a missing file to be created with the process umask; the database holds the user's own data, so
// the file is made first, private to its owner. An existing one must be a regular file of the user's, not a link:
// true when it is.
static bool local_db_create_private(const char* path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        return errno != ELOOP;  // SQLite reports the other failures itself
    }
    const bool own = KovFileIsOwn(fd) == 0;
    close(fd);
    return own;
}

// SQLite counts the memory it holds under one process-wide mutex on every allocation; nothing here reads those
// counts, and the lookups allocate on every statement. Set before the library's first use (later it is refused,
// harmlessly).
static void local_db_configure_once()
{
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

Clocal_db::Clocal_db(const char* name)
{
    if (name == nullptr || name[0] == 0) {
        return;
    }
    local_db_configure_once();
    bool memory = strcmp(name, ":memory:") == 0;
    if (!memory && !local_db_create_private(name)) {
        KovDebug("local db: %s is a link or not a file of this user's; not opened", name);
        return;
    }
    // Serialized mode: one connection takes statements from several threads, each API call runs alone. The
    // journal beside the file is not followed through a link either.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_PRIVATECACHE |
                SQLITE_OPEN_NOFOLLOW;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name, &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        KovDebug("local db: cannot open %s: %s", name, db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close_v2(db);
        return;
    }
    if (memory) {
        // An in-memory database has no file to keep whole, and its statements are single rows or plain deletes
        // that check their constraints before they write: without a journal, each write skips copying the pages
        // it changes (the lookups of local hosts write a count on every answer).
        sqlite3_exec(db, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
        // Bigger pages make the b-trees of a large host table a level shallower: a lookup among 100 000 rows
        // reaches fewer pages that have left the CPU's caches. Set before the first table exists.
        sqlite3_exec(db, "PRAGMA page_size=16384", nullptr, nullptr, nullptr);
        // Pages freed by deletes can be cut off the end of the database (releaseFreePages); a database without
        // it keeps every page its largest moment needed. Also set before the first table exists.
        sqlite3_exec(db, "PRAGMA auto_vacuum=INCREMENTAL", nullptr, nullptr, nullptr);
        // Its one connection is its only reader and writer, so a commit would show nothing to anyone: one
        // transaction stays open for the handle's life, and no statement pays for beginning and ending its own.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    } else {
        // The rollback journal with full syncs keeps the file whole across a crash or power loss mid-write.
        sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
    }
    m_cache = new (std::nothrow) Clocal_db_stmt_cache;
    m_db = db;
    m_memory = memory;
}

int Clocal_db::releaseFreePages(int keep)
{
    if (m_db == nullptr || !m_memory) {
        return 0;
    }
    sqlite3_mutex* m = sqlite3_db_mutex(m_db);
    local_db_lock(m);  // no statement of another thread runs while the transaction is ended and begun again
    int freed = 0;
    int64_t count = 0;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, "PRAGMA freelist_count", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        count = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    if (count > keep) {
        char sql[64];
        Ckov_tmp_str_proxy(sql, sizeof sql)
            .append("PRAGMA incremental_vacuum(%lld)", static_cast<long long>(count - keep));
        // The vacuum moves pages off the end; the cache lets go of them only as the transaction ends.
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
            freed = static_cast<int>(count - keep);
        }
        if (sqlite3_get_autocommit(m_db) != 0) {
            sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_mutex_leave(m);
    if (freed > 0) {
        malloc_trim(0);  // the pages came from the heaps of the threads that wrote them, as free space there
    }
    return freed;
}

// SQLite's hook before each row change, for every table of the handle: only the watched table's rows go on.
// Reading a row's values unpacks the whole row (and takes memory for it), so an update known to leave the
// column is passed over; one made by a trigger (depth above 0) never is.
static void local_db_row_changing(void* ctx, sqlite3* db, int op, const char* /*schema*/, const char* table,
                                  sqlite3_int64 rowid, sqlite3_int64 newRowid)
{
    const Clocal_db_stmt_cache* cache = static_cast<const Clocal_db_stmt_cache*>(ctx);
    if (cache->watch == nullptr || table == nullptr || sqlite3_stricmp(table, cache->watchTable.c_str()) != 0) {
        return;
    }
    if (op == SQLITE_UPDATE && cache->stepLeavesWatched && sqlite3_preupdate_depth(db) == 0) {
        return;
    }
    const int columns = sqlite3_preupdate_count(db);
    const char* before = nullptr;
    const char* after = nullptr;
    if (cache->watchColumn < columns) {
        sqlite3_value* value = nullptr;
        if (op != SQLITE_INSERT && sqlite3_preupdate_old(db, cache->watchColumn, &value) == SQLITE_OK) {
            before = reinterpret_cast<const char*>(sqlite3_value_text(value));
        }
        value = nullptr;
        if (op != SQLITE_DELETE && sqlite3_preupdate_new(db, cache->watchColumn, &value) == SQLITE_OK) {
            after = reinterpret_cast<const char*>(sqlite3_value_text(value));
        }
    }
    const Edb_row_change change = op == SQLITE_INSERT   ? kDbRowInsert
                                  : op == SQLITE_DELETE ? kDbRowDelete
                                                        : kDbRowUpdate;
    cache->watch(cache->watchCtx, change, op == SQLITE_INSERT ? newRowid : rowid, before, after, columns);
}

// A rollback takes back rows the watch was told of, without a word per row.
static void local_db_rolled_back(void* ctx)
{
    const Clocal_db_stmt_cache* cache = static_cast<const Clocal_db_stmt_cache*>(ctx);
    if (cache->watch != nullptr) {
        cache->watch(cache->watchCtx, kDbRowsRolledBack, 0, nullptr, nullptr, 0);
    }
}

bool Clocal_db::watchRows(const char* table, int column, Clocal_db_row_watch fn, void* ctx)
{
    if (m_db == nullptr || m_cache == nullptr || table == nullptr || column < 0 ||
        sqlite3_compileoption_used("ENABLE_PREUPDATE_HOOK") == 0) {
        return false;
    }
    sqlite3_mutex* m = sqlite3_db_mutex(m_db);
    local_db_lock(m);  // the hook reads the watch on the writing thread, under this lock
    m_cache->watchTable = table;
    m_cache->watchColumn = column;
    m_cache->watch = fn;
    m_cache->watchCtx = ctx;
    sqlite3_preupdate_hook(m_db, fn != nullptr ? local_db_row_changing : nullptr, m_cache);
    sqlite3_rollback_hook(m_db, fn != nullptr ? local_db_rolled_back : nullptr, m_cache);
    sqlite3_mutex_leave(m);
    return true;
}

bool Clocal_db::watches(Clocal_db_row_watch fn, const void* ctx) const
{
    return m_cache != nullptr && fn != nullptr && m_cache->watch == fn && m_cache->watchCtx == ctx;
}

Clocal_db::~Clocal_db()
{
    if (m_cache != nullptr) {
        for (auto& entry : m_cache->idle) {
            for (sqlite3_stmt* stmt : entry.second->stmts) {
                sqlite3_finalize(stmt);
            }
        }
        for (auto& entry : m_cache->byId) {
            for (sqlite3_stmt* stmt : entry ? entry->stmts : std::vector<sqlite3_stmt*>()) {
                sqlite3_finalize(stmt);
            }
        }
        delete m_cache;
    }
    if (m_db != nullptr) {
        if (sqlite3_get_autocommit(m_db) == 0) {
            sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);  // the in-memory handle's lifelong one
        }
        sqlite3_close_v2(m_db);
    }
}

int64_t Clocal_db::workSteps() const
{
    return m_cache ? m_cache->steps.load() : 0;
}

int64_t Clocal_db::rowsChanged() const
{
    if (m_db == nullptr) {
        return 0;
    }
    sqlite3_mutex* m = sqlite3_db_mutex(m_db);
    local_db_lock(m);  // the count is written by whichever thread's statement runs
    const int64_t n = sqlite3_total_changes64(m_db);
    sqlite3_mutex_leave(m);
    return n;
}

// A freshly compiled statement; null on failure with *rc set.
static sqlite3_stmt* local_db_compile(sqlite3* db, const char* sql, int* rc)
{
    sqlite3_stmt* stmt = nullptr;
    *rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (*rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    if (stmt == nullptr) {  // only blanks or a comment: nothing to run
        *rc = SQLITE_MISUSE;
    }
    return stmt;
}

sqlite3_stmt* Clocal_db::takeStmt(const char* sql, int* rc, Clocal_db_stmt_text** text)
{
    *text = nullptr;
    if (m_db == nullptr || sql == nullptr) {
        *rc = SQLITE_MISUSE;
        return nullptr;
    }
    if (m_cache != nullptr) {
        auto it = m_cache->idle.find(std::string_view(sql));
        if (it != m_cache->idle.end() && !it->second->stmts.empty()) {
            sqlite3_stmt* stmt = it->second->stmts.back();
            it->second->stmts.pop_back();
            *text = it->second.get();
            *rc = SQLITE_OK;
            return stmt;
        }
    }
    return local_db_compile(m_db, sql, rc);
}

sqlite3_stmt* Clocal_db::takeStmt(const Clocal_db_sql& sql, int* rc, Clocal_db_stmt_text** text)
{
    *text = nullptr;
    if (m_db == nullptr || sql.m_text == nullptr) {
        *rc = SQLITE_MISUSE;
        return nullptr;
    }
    if (m_cache != nullptr) {
        const size_t id = static_cast<size_t>(sql.m_id);
        if (id >= m_cache->byId.size()) {
            m_cache->byId.resize(id + 1);
        }
        std::unique_ptr<Clocal_db_stmt_text>& entry = m_cache->byId[id];
        if (entry == nullptr) {
            entry.reset(new (std::nothrow) Clocal_db_stmt_text);
        }
        *text = entry.get();  // a fresh statement goes back there too
        if (entry != nullptr && !entry->stmts.empty()) {
            sqlite3_stmt* stmt = entry->stmts.back();
            entry->stmts.pop_back();
            *rc = SQLITE_OK;
            return stmt;
        }
    }
    return local_db_compile(m_db, sql.m_text, rc);
}

void Clocal_db::giveStmt(sqlite3_stmt* stmt, const char* sql, Clocal_db_stmt_text* text)
{
    if (m_cache != nullptr) {
        m_cache->steps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    }
    // A statement left mid-rows would keep its read open; reset ends it before anyone else can see it.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (m_cache != nullptr) {
        if (text == nullptr) {
            auto it = m_cache->idle.find(std::string_view(sql));
            if (it != m_cache->idle.end()) {
                text = it->second.get();
            } else if (m_cache->idle.size() < kMaxTexts) {
                std::unique_ptr<Clocal_db_stmt_text> entry(new (std::nothrow) Clocal_db_stmt_text);
                if (entry != nullptr) {
                    entry->sql = sql;
                    text = entry.get();
                    m_cache->idle.emplace(std::string_view(entry->sql), std::move(entry));
                }
            }
        }
        if (text != nullptr && text->stmts.size() < kIdlePerText) {
            text->stmts.push_back(stmt);
            return;
        }
    }
    sqlite3_finalize(stmt);
}

Cdb_query::Cdb_query(Clocal_db* db) : m_db(db) {}

Cdb_query::~Cdb_query()
{
    release();
}

int Cdb_query::query(const char* sql)
{
    if (m_db == nullptr || m_db->m_db == nullptr || sql == nullptr) {
        return SQLITE_MISUSE;
    }
    return sqlite3_exec(m_db->m_db, sql, nullptr, nullptr, nullptr);
}

int Cdb_query::lock()
{
    if (m_db == nullptr || m_db->m_db == nullptr) {
        return SQLITE_MISUSE;
    }
    if (!m_locked) {
        local_db_lock(sqlite3_db_mutex(m_db->m_db));
        m_locked = true;
    }
    return 0;
}

int Cdb_query::hold()
{
    dropStmt();
    return lock();
}

int Cdb_query::prepared(int rc)
{
    if (m_stmt == nullptr) {
        unlock();
        return rc != SQLITE_OK ? rc : SQLITE_ERROR;
    }
    m_cached = true;
    return 0;
}

int Cdb_query::prepare(const char* sql)
{
    dropStmt();  // the lock, if held, stays: a query's statements one after another take it once
    if (m_db == nullptr) {
        return SQLITE_MISUSE;
    }
    int rc = SQLITE_OK;
    lock();
    m_stmt = m_db->takeStmt(sql, &rc, &m_text);
    return prepared(rc);
}

int Cdb_query::prepare(const Clocal_db_sql& sql)
{
    dropStmt();
    if (m_db == nullptr) {
        return SQLITE_MISUSE;
    }
    int rc = SQLITE_OK;
    lock();
    m_stmt = m_db->takeStmt(sql, &rc, &m_text);
    m_leavesWatched = sql.m_leavesWatched;
    return prepared(rc);
}

int Cdb_query::paramIndex(const char* name) const
{
    if (m_stmt == nullptr || name == nullptr) {
        return 0;
    }
    return sqlite3_bind_parameter_index(m_stmt, name);
}

int Cdb_query::bindStr(const char* name, const char* text)
{
    int idx = paramIndex(name);
    if (idx == 0) {
        return SQLITE_RANGE;
    }
    if (text == nullptr) {
        text = "";
    }
    const size_t size = strlen(text) + 1;
    if (size <= sizeof(m_bindBuf) - static_cast<size_t>(m_bindUsed)) {
        char* copy = m_bindBuf + m_bindUsed;
        memcpy(copy, text, size);
        m_bindUsed += static_cast<int>(size);
        return sqlite3_bind_text(m_stmt, idx, copy, static_cast<int>(size - 1), SQLITE_STATIC);
    }
    return sqlite3_bind_text(m_stmt, idx, text, -1, SQLITE_TRANSIENT);
}

int Cdb_query::bindInt(const char* name, int64_t value)
{
    int idx = paramIndex(name);
    if (idx == 0) {
        return SQLITE_RANGE;
    }
    return sqlite3_bind_int64(m_stmt, idx, value);
}

int Cdb_query::bindBlob(const char* name, const void* data, int length)
{
    int idx = paramIndex(name);
    if (idx == 0 || length < 0 || (data == nullptr && length > 0)) {
        return SQLITE_RANGE;
    }
    if (data == nullptr) {
        return sqlite3_bind_zeroblob(m_stmt, idx, 0);
    }
    return sqlite3_bind_blob(m_stmt, idx, data, length, SQLITE_TRANSIENT);
}

int Cdb_query::step()
{
    if (m_stmt == nullptr) {
        return SQLITE_MISUSE;
    }
    Clocal_db_stmt_cache* cache = m_db->m_cache;
    if (m_leavesWatched && cache != nullptr) {
        cache->stepLeavesWatched = true;  // under the handle's lock, held from prepare to release
    }
    int rc = sqlite3_step(m_stmt);
    if (m_leavesWatched && cache != nullptr) {
        cache->stepLeavesWatched = false;
    }
    if (rc == SQLITE_ROW) {
        return kDbRow;
    }
    if (rc == SQLITE_DONE) {
        return 0;
    }
    // SQLite's own code 14 (cannot open) would read as a row; it is reported as a plain error instead.
    return rc == kDbRow ? SQLITE_ERROR : rc;
}

const char* Cdb_query::getRow(int column)
{
    if (m_stmt == nullptr) {
        return "";
    }
    const unsigned char* text = sqlite3_column_text(m_stmt, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

int64_t Cdb_query::getRowIntVal(int column)
{
    if (m_stmt == nullptr) {
        return 0;
    }
    return sqlite3_column_int64(m_stmt, column);
}

int Cdb_query::getRowBlob(int column, void* buffer, int size)
{
    if (m_stmt == nullptr || buffer == nullptr || size <= 0) {
        return 0;
    }
    const void* data = sqlite3_column_blob(m_stmt, column);
    int length = sqlite3_column_bytes(m_stmt, column);
    if (data == nullptr || length <= 0) {
        return 0;
    }
    int copied = length < size ? length : size;
    memcpy(buffer, data, static_cast<size_t>(copied));
    return copied;
}

void Cdb_query::release()
{
    dropStmt();
    unlock();
}

void Cdb_query::dropStmt()
{
    if (m_stmt == nullptr) {
        return;
    }
    if (m_cached && m_db != nullptr) {
        m_db->giveStmt(m_stmt, sqlite3_sql(m_stmt), m_text);
    } else {
        sqlite3_finalize(m_stmt);
    }
    m_stmt = nullptr;
    m_cached = false;
    m_leavesWatched = false;
    m_text = nullptr;
    m_bindUsed = 0;  // the statement's bindings were cleared (or it is gone): the copies are free again
}

void Cdb_query::unlock()
{
    if (m_locked) {
        m_locked = false;
        sqlite3_mutex_leave(sqlite3_db_mutex(m_db->m_db));
    }
}
