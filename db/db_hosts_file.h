// Hosts files (the hosts(5) format) in and out of tbl_host. An import reads and parses the file with no lock held,
// then stores its entries in batches: each batch holds the in-memory database's lock for at most
// kHostsImportBatchRows rows (or kHostsImportBatchMs), so a lookup on the DNS thread waits at most one batch, while
// the file database is held in one savepoint from the first batch to the last. Whatever stops it part of the way
// (a refusal of either database, or Cancel) takes back every row it added to either database before the file's
// savepoint ends, so both are left as they were. An export writes the in-memory table.
//
// Threads: db_host_import_file runs on the import's own worker thread; Chosts_import_ctl is its one link to the
// thread that watches it. While an import stores, the worker holds the file database's lock (the file, then the
// in-memory database, as everywhere), so any other thread's statement on the file waits for the end of the import:
// the window keeps the user from editing meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Bounds of a file to import: refused as a whole beyond them, before anything is stored.
constexpr int64_t kHostsImportMaxBytes = int64_t{64} * 1024 * 1024;
constexpr int64_t kHostsImportMaxLines = 1000000;
constexpr int64_t kHostsImportMaxEntries = 1000000;  // names in all (a line may hold several)
// One batch: at most this many rows, or this long, under the in-memory database's lock.
constexpr size_t kHostsImportBatchRows = 5000;
constexpr int kHostsImportBatchMs = 20;
// How many line numbers the summary names, for the skipped lines and the cut descriptions each.
constexpr int kHostsImportLinesShown = 20;

// Result code of an import that Cancel stopped (both databases as they were), beside the data store's 0, 1, 4, 6.
constexpr int kHostsImportCancelled = 9;

// Lines that share one outcome: how many entries (or lines), and the first line numbers.
struct Chosts_lines
{
    std::string why;
    int count = 0;               // entries skipped for this reason (or lines cut)
    int lineCount = 0;           // distinct lines among them
    std::vector<int64_t> lines;  // the first of them, at most kHostsImportLinesShown in all reasons together
    int64_t last = 0;            // the line counted last, so a line of several names counts once
};

// What an import did: entries added, entries already stored (or twice in the file), entries skipped and why, and
// the lines whose comment was cut to fit a description.
struct Chosts_import
{
    int added = 0;
    int already = 0;
    int skipped = 0;
    std::vector<Chosts_lines> reasons;  // why entries were skipped, in first-seen order
    int linesShown = 0;                 // line numbers held in reasons, together
    Chosts_lines cut;                   // lines whose comment was longer than a description
};

// Shared between an import's worker and the thread that watches it (the window's progress dialog).
struct Chosts_import_ctl
{
    enum Ephase : int
    {
        PHASE_READ = 0,   // done and total in bytes of the file
        PHASE_STORE = 1,  // in entries
        PHASE_UNDO = 2,   // in entries taken back
    };
    std::atomic<bool> cancel{false};  // set by the watcher; seen between batches and every few thousand lines
    std::atomic<int> phase{PHASE_READ};
    std::atomic<int64_t> done{0};
    std::atomic<int64_t> total{0};
    // For tests: called on the worker after each stored batch, with no lock of the in-memory database held (the
    // file's is). Set before the import starts.
    std::function<void(size_t stored)> afterBatch;
};

// Imports the hosts file at path: every (name, address) entry not yet stored is added; a line's comment becomes
// the description of its entries (cut to 63 bytes). Loopback, link-local, multicast and reserved addresses
// (also as ::ffff: forms), localhost names, lines with a control character and lines that do not read are
// skipped. A file that is not a regular file, larger than kHostsImportMaxBytes, longer than kHostsImportMaxLines
// or holding more than kHostsImportMaxEntries names is refused before anything is stored (a too large one before
// it is read). ctl may be null.
// 0 done; 4 the file was refused (why says why, naming its size or length); 6 the in-memory database refused,
// 1 the file database refused, kHostsImportCancelled cancelled: in each case neither database keeps any of it,
// and result holds what was counted up to there.
int db_host_import_file(const std::string& path, Chosts_import* result, std::string* why, Chosts_import_ctl* ctl);

// The same for a file's text already in memory (no bounds but kHostsImportMaxEntries). 0, 4, 6, 1 or
// kHostsImportCancelled as db_host_import_file.
int db_host_import(const std::string& text, Chosts_import* result, Chosts_import_ctl* ctl = nullptr);

// The summary of an import, one line per count, for the user: the skipped lines' numbers (the first 20), and
// how many comments were cut.
std::string host_import_summary(const Chosts_import& result);

// The in-memory tbl_host as a hosts file: a header comment, then one "address<TAB>name" line per entry (with
// "<TAB># description" when it has one), ordered by name and address, each line ending in CR LF.
std::string cache_host_export();
