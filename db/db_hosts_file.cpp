// Hosts files in and out of tbl_host: the bounded reading, the parse, the batched store and its undo.
#include "db_hosts_file.h"

#include "db_host.h"
#include "db_input.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <tuple>

namespace {

constexpr size_t kReadChunk = size_t{64} * 1024;  // bytes read from the file at a time

// Why an address is not for the table (it is this machine's, or only means something on one link), or null.
const char* address_skip_reason(const std::string& addr)
{
    unsigned char ip[16];
    if (inet_pton(AF_INET, addr.c_str(), ip) == 1) {
        if (ip[0] == 127) {
            return "loopback address";
        }
        if (ip[0] == 169 && ip[1] == 254) {
            return "link-local address";
        }
        if (ip[0] >= 224 && ip[0] <= 239) {
            return "multicast address";
        }
        return nullptr;
    }
    inet_pton(AF_INET6, addr.c_str(), ip);
    // An IPv4 address written as IPv6 (::ffff:127.0.0.1) means what the IPv4 address means.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip, mapped, sizeof(mapped)) == 0) {
        char v4[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, ip + sizeof(mapped), v4, sizeof(v4));
        return address_skip_reason(v4);
    }
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(ip, loopback, sizeof(loopback)) == 0) {
        return "loopback address";
    }
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) {
        return "link-local address";
    }
    if (ip[0] == 0xff) {
        return "multicast address";
    }
    if (ip[0] == 0xfe) {
        return "reserved address";  // fe00:: and the old site-local block
    }
    return nullptr;
}

bool is_localhost_name(const std::string& name)
{
    std::string low;
    for (char c : name) {
        low += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    const std::string suffix = ".localhost";
    return low == "localhost" || low.rfind("localhost.", 0) == 0 ||
           (low.size() > suffix.size() && low.compare(low.size() - suffix.size(), suffix.size(), suffix) == 0) ||
           low == "ip6-localhost" || low == "ip6-loopback";
}

// Counts count entries (or a line) under out, and names the line among the first kHostsImportLinesShown.
void note_line(Chosts_lines* out, int count, int64_t line, int* shown)
{
    out->count += count;
    if (out->last == line) {
        return;  // another name of a line already counted
    }
    out->last = line;
    out->lineCount++;
    if (*shown < kHostsImportLinesShown) {
        out->lines.push_back(line);
        ++*shown;
    }
}

void skip(Chosts_import* r, const char* why, int count, int64_t line)
{
    r->skipped += count;
    Chosts_lines* reason = nullptr;
    for (auto& known : r->reasons) {
        if (known.why == why) {
            reason = &known;
        }
    }
    if (reason == nullptr) {
        r->reasons.push_back(Chosts_lines{why, 0, 0, {}, 0});
        reason = &r->reasons.back();
    }
    note_line(reason, count, line, &r->linesShown);
}

// One entry to store, after every check; desc indexes the descriptions of its parse.
struct Chost_entry
{
    std::string host;
    std::string addr;
    uint32_t desc;
};

// What the lines of a file gave: the entries (each line's description kept once) and the counts.
struct Chosts_parse
{
    std::vector<Chost_entry> entries;
    std::vector<std::string> descs{""};
    Chosts_import* r = nullptr;
    int64_t lines = 0;
};

// The blank-separated fields of a line: only spaces and tabs separate, so any other control character stays in
// its field, where the checks refuse it.
std::vector<std::string> split_fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < line.size()) {
        const size_t begin = line.find_first_not_of(" \t", at);
        if (begin == std::string::npos) {
            break;
        }
        const size_t end = line.find_first_of(" \t", begin);
        fields.push_back(line.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        at = end == std::string::npos ? line.size() : end;
    }
    return fields;
}

const char* const kSkipControl = "control character or not UTF-8";

// Reads one line (without its LF) into p. 4 when it takes p past kHostsImportMaxEntries, else 0.
int parse_line(Chosts_parse* p, std::string line)
{
    Chosts_import* r = p->r;
    const int64_t lineNo = ++p->lines;
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();  // a file written with CR LF
    }
    std::string comment;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) {
        comment = line.substr(hash + 1);
        line.resize(hash);
    }
    const std::vector<std::string> fields = split_fields(line);
    if (fields.empty()) {
        return 0;  // blank or only a comment
    }
    const int count = static_cast<int>(fields.size()) - 1;
    if (count == 0) {
        skip(r, "line without a name", 1, lineNo);
        return 0;
    }
    // A tab in a comment is a blank, as between the fields; any other control character refuses the line.
    for (char& c : comment) {
        c = c == '\t' ? ' ' : c;
    }
    std::string why;
    if (input_plain_text(comment, &why) != 0 || input_plain_text(fields[0], &why) != 0) {
        skip(r, kSkipControl, count, lineNo);
        return 0;
    }
    std::string addr;
    if (input_ip_addr(fields[0], &addr, &why) != 0) {
        skip(r, "not an IP address", count, lineNo);
        return 0;
    }
    if (const char* reason = address_skip_reason(addr)) {
        skip(r, reason, count, lineNo);
        return 0;
    }
    std::string desc = input_trim(comment);
    const size_t fit = input_utf8_fit(desc.c_str(), desc.size(), kInputDescMax);
    uint32_t descIndex = 0;
    bool cutNoted = false;
    for (size_t i = 1; i < fields.size(); ++i) {
        const std::string& typed = fields[i];
        std::string host;
        if (input_plain_text(typed, &why) != 0) {
            skip(r, kSkipControl, 1, lineNo);
            continue;
        }
        if (is_localhost_name(typed)) {
            skip(r, "localhost name", 1, lineNo);
            continue;
        }
        if (input_host_name(typed, &host, &why) != 0) {
            skip(r, "not a usable name", 1, lineNo);
            continue;
        }
        if (static_cast<int64_t>(p->entries.size()) >= kHostsImportMaxEntries) {
            return 4;
        }
        if (!desc.empty() && descIndex == 0) {
            if (fit < desc.size() && !cutNoted) {
                int shown = static_cast<int>(r->cut.lines.size());  // the cut lines are named apart from the skipped
                note_line(&r->cut, 1, lineNo, &shown);
                cutNoted = true;
            }
            desc.resize(fit);
            descIndex = static_cast<uint32_t>(p->descs.size());
            p->descs.push_back(desc);
        }
        p->entries.push_back(Chost_entry{host, addr, descIndex});
    }
    return 0;
}

// Keeps the first of entries naming the same (host, address) pair; the others count as already there.
void drop_repeats(Chosts_parse* p)
{
    std::vector<uint32_t> order(p->entries.size());
    for (uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const auto key = [&](uint32_t i) { return std::tie(p->entries[i].host, p->entries[i].addr); };
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    std::vector<bool> repeat(p->entries.size(), false);
    for (size_t k = 1; k < order.size(); ++k) {
        if (key(order[k]) == key(order[k - 1])) {
            repeat[order[k]] = true;
            p->r->already++;
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < p->entries.size(); ++i) {
        if (!repeat[i]) {
            if (kept != i) {
                p->entries[kept] = std::move(p->entries[i]);
            }
            ++kept;
        }
    }
    p->entries.resize(kept);
}

bool cancelled(const Chosts_import_ctl* ctl)
{
    return ctl != nullptr && ctl->cancel.load();
}

void set_progress(Chosts_import_ctl* ctl, int phase, int64_t done, int64_t total)
{
    if (ctl != nullptr) {
        ctl->phase = phase;
        ctl->total = total;
        ctl->done = done;
    }
}

// One plain statement through q, which keeps its handle's lock afterwards. 0 done.
int run(Cdb_query* q, const char* sql)
{
    if (q->prepare(sql) != 0) {
        return 1;
    }
    return q->step() == 0 ? 0 : 1;
}

// Adds the row to the file unless it is there: 0 added, 8 it was there, 1 refused.
int local_host_add_missing(const Chost_entry& e, const std::string& desc)
{
    Cdb_query q(localDB);
    if (q.prepare("select count(*) from tbl_host where host=:host and ipaddr=:ipaddr") != 0) {
        return 1;
    }
    q.bindStr(":host", e.host.c_str());
    q.bindStr(":ipaddr", e.addr.c_str());
    if (q.step() != kDbRow) {
        return 1;
    }
    if (q.getRowIntVal(0) != 0) {
        return 8;
    }
    if (q.prepare("insert into tbl_host (host, ipaddr, description) values (:host, :ipaddr, :description)") != 0) {
        return 1;
    }
    q.bindStr(":host", e.host.c_str());
    q.bindStr(":ipaddr", e.addr.c_str());
    q.bindStr(":description", desc.c_str());
    return q.step() == 0 ? 0 : 1;
}

// Takes back the rows of added (indexes into entries) from db; in-memory ones in batches, so lookups go on
// between them. Failures are not examined: a row that cannot be deleted stays.
void take_back(Clocal_db* db, const std::vector<Chost_entry>& entries, const std::vector<size_t>& added,
               Chosts_import_ctl* ctl)
{
    for (size_t next = 0; next < added.size();) {
        Cdb_query hold(db);  // one batch under the lock
        if (hold.prepare("select 1") != 0) {
            return;
        }
        const size_t from = next;
        for (const size_t end = std::min(added.size(), next + kHostsImportBatchRows); next < end; ++next) {
            const Chost_entry& e = entries[added[next]];
            ldb_host_del(db, e.host.c_str(), e.addr.c_str());
        }
        if (ctl != nullptr) {
            ctl->done += static_cast<int64_t>(next - from);
        }
    }
}

// Stores the entries of p, as the header says. 0, 6, 1 or kHostsImportCancelled.
int store(const Chosts_parse& p, Chosts_import_ctl* ctl, Chosts_import* r)
{
    const std::vector<Chost_entry>& entries = p.entries;
    set_progress(ctl, Chosts_import_ctl::PHASE_STORE, 0, static_cast<int64_t>(entries.size()));
    // The file's lock, held from here to the end, keeps every other statement on the file out of the savepoint:
    // none can be taken back with the import, or kept when the import is.
    Cdb_query fileTx(localDB);
    if (run(&fileTx, "savepoint host_import") != 0) {
        return 1;
    }
    std::vector<size_t> inMemory;  // rows this import added, by index, in each database
    std::vector<size_t> inFile;
    int rc = 0;
    size_t next = 0;
    while (next < entries.size() && rc == 0) {
        if (cancelled(ctl)) {
            rc = kHostsImportCancelled;
            break;
        }
        const size_t first = next;
        const size_t newFrom = inMemory.size();
        {
            // The in-memory database's lock for one batch: lookups wait for this much at most. Each row is checked
            // under the same lock that adds it, so a row counted as added was really new.
            Cdb_query memHold(cacheDB);
            if (memHold.prepare("select 1") != 0) {
                rc = 6;
                break;
            }
            const auto start = std::chrono::steady_clock::now();
            for (; next < entries.size() && next - first < kHostsImportBatchRows; ++next) {
                if ((next - first) % 64 == 63 &&
                    std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kHostsImportBatchMs)) {
                    break;
                }
                const Chost_entry& e = entries[next];
                if (cache_host_find(e.host.c_str(), e.addr.c_str(), nullptr) == 0) {
                    r->already++;
                    continue;
                }
                if (cdb_host_add(e.host.c_str(), e.addr.c_str(), p.descs[e.desc].c_str()) != 0) {
                    rc = 6;
                    break;
                }
                inMemory.push_back(next);
            }
        }
        // The file's half of the batch, with the in-memory database free again.
        for (size_t k = newFrom; k < inMemory.size() && rc == 0; ++k) {
            const Chost_entry& e = entries[inMemory[k]];
            const int added = local_host_add_missing(e, p.descs[e.desc]);
            if (added == 0) {
                inFile.push_back(inMemory[k]);
            } else if (added != 8) {
                rc = 1;
            }
        }
        if (ctl != nullptr) {
            ctl->done = static_cast<int64_t>(next);
            if (rc == 0 && ctl->afterBatch) {
                ctl->afterBatch(next);
            }
        }
    }
    if (rc == 0 && cancelled(ctl)) {
        rc = kHostsImportCancelled;  // pressed during the last batch: still in time
    }
    if (rc == 0 && run(&fileTx, "release host_import") != 0) {
        rc = 1;  // the file did not take it
    }
    if (rc != 0) {
        set_progress(ctl, Chosts_import_ctl::PHASE_UNDO, 0, static_cast<int64_t>(inMemory.size() + inFile.size()));
        take_back(localDB, entries, inFile, ctl);
        if (run(&fileTx, "release host_import") != 0) {
            run(&fileTx, "rollback");  // a file that refuses even the end of its savepoint keeps none of it
        }
        take_back(cacheDB, entries, inMemory, ctl);
        return rc;
    }
    r->added = static_cast<int>(inMemory.size());
    return 0;
}

// Size as the user reads it: "1.0 GiB (1073741824 bytes)".
std::string size_text(int64_t bytes)
{
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof(units) / sizeof(units[0])) {
        value /= 1024;
        ++unit;
    }
    if (unit == 0) {
        return std::to_string(bytes) + " bytes";
    }
    const int64_t tenths = std::llround(value * 10);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit] + " (" +
           std::to_string(bytes) + " bytes)";
}

int refuse_file(std::string* why, const std::string& text)
{
    if (why != nullptr) {
        *why = text;
    }
    return 4;
}

// Parses one more line within the bounds of a file: 0, or 4 with why.
int take_line(Chosts_parse* p, std::string line, std::string* why)
{
    if (p->lines >= kHostsImportMaxLines) {
        return refuse_file(why, "It has more than " + std::to_string(kHostsImportMaxLines) +
                                    " lines: a hosts file to import may have at most that many.");
    }
    if (parse_line(p, std::move(line)) != 0) {
        return refuse_file(why, "It holds more than " + std::to_string(kHostsImportMaxEntries) +
                                    " names: a hosts file to import may hold at most that many.");
    }
    return 0;
}

// Reads the file at path line by line into p, within the bounds. 0, 4 with why, or kHostsImportCancelled.
int read_file(const std::string& path, Chosts_parse* p, Chosts_import_ctl* ctl, std::string* why)
{
    // Not blocking on open: a FIFO or a device is refused below instead of waiting for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return refuse_file(why,
                           "It cannot be read: " + std::error_code(errno, std::generic_category()).message() + ".");
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return refuse_file(why, "It is not a regular file.");
    }
    if (st.st_size > kHostsImportMaxBytes) {
        close(fd);
        return refuse_file(why, "It is " + size_text(st.st_size) + ": a hosts file to import may be at most " +
                                    size_text(kHostsImportMaxBytes) + ".");
    }
    set_progress(ctl, Chosts_import_ctl::PHASE_READ, 0, st.st_size);
    std::vector<char> chunk(kReadChunk);
    std::string line;
    int64_t bytes = 0;
    int rc = 0;
    for (;;) {
        const ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            rc = refuse_file(why,
                             "Reading it failed: " + std::error_code(errno, std::generic_category()).message() + ".");
            break;
        }
        if (got == 0) {
            break;
        }
        bytes += got;
        if (bytes > kHostsImportMaxBytes) {  // it grew while being read
            rc = refuse_file(why, "It is larger than " + size_text(kHostsImportMaxBytes) +
                                      ": a hosts file to import may be at most that large.");
            break;
        }
        const char* at = chunk.data();
        const char* end = at + got;
        while (rc == 0 && at < end) {
            const char* lf = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
            line.append(at, lf != nullptr ? lf : end);
            if (lf == nullptr) {
                break;
            }
            at = lf + 1;
            rc = take_line(p, std::move(line), why);
            if (rc == 0 && p->lines % 4096 == 0 && cancelled(ctl)) {
                rc = kHostsImportCancelled;
            }
            line.clear();
        }
        if (rc != 0) {
            break;
        }
        if (ctl != nullptr) {
            ctl->done = bytes;
        }
    }
    close(fd);
    if (rc == 0 && !line.empty()) {  // a last line without its LF
        rc = take_line(p, std::move(line), why);
    }
    return rc;
}

}  // namespace

int db_host_import_file(const std::string& path, Chosts_import* result, std::string* why, Chosts_import_ctl* ctl)
{
    Chosts_import counted;
    Chosts_parse p;
    p.r = &counted;
    int rc = read_file(path, &p, ctl, why);
    if (rc == 0) {
        drop_repeats(&p);
        rc = store(p, ctl, &counted);
    }
    *result = counted;
    return rc;
}

int db_host_import(const std::string& text, Chosts_import* result, Chosts_import_ctl* ctl)
{
    Chosts_import counted;
    Chosts_parse p;
    p.r = &counted;
    int rc = 0;
    for (size_t at = 0; at < text.size() && rc == 0;) {
        const size_t lf = text.find('\n', at);
        const size_t end = lf == std::string::npos ? text.size() : lf;
        rc = take_line(&p, text.substr(at, end - at), nullptr);
        at = end + 1;
    }
    if (rc == 0) {
        drop_repeats(&p);
        rc = store(p, ctl, &counted);
    }
    *result = counted;
    return rc;
}

// " (line 4)", " (lines 4, 9 and 12)", " (lines 4, 9, 12 and 30 more)"; "" when no line of them is named.
static std::string lines_text(const Chosts_lines& l)
{
    if (l.lines.empty()) {
        return "";
    }
    std::string out = l.lineCount == 1 ? " (line " : " (lines ";
    const int more = l.lineCount - static_cast<int>(l.lines.size());
    for (size_t i = 0; i < l.lines.size(); ++i) {
        if (i > 0) {
            out += i + 1 == l.lines.size() && more == 0 ? " and " : ", ";
        }
        out += std::to_string(l.lines[i]);
    }
    return out + (more > 0 ? " and " + std::to_string(more) + " more)" : ")");
}

std::string host_import_summary(const Chosts_import& r)
{
    std::string out = std::to_string(r.added) + " added, " + std::to_string(r.already) + " already there, " +
                      std::to_string(r.skipped) + " skipped.";
    bool unnamed = false;
    for (const Chosts_lines& reason : r.reasons) {
        out += "\nSkipped " + std::to_string(reason.count) + ": " + reason.why + lines_text(reason) + ".";
        unnamed = unnamed || reason.lineCount > static_cast<int>(reason.lines.size());
    }
    if (unnamed) {
        out += "\nOnly the first " + std::to_string(kHostsImportLinesShown) + " skipped lines are named.";
    }
    if (r.cut.count > 0) {
        out += "\nThe comment was cut to " + std::to_string(kInputDescMax) + " bytes to make the description" +
               lines_text(r.cut) + ".";
    }
    return out;
}

std::string cache_host_export()
{
    std::string out = "# Local hosts exported by Brellum: address, name, and the description as a comment.\r\n";
    Cdb_query q(cacheDB);
    if (q.prepare("select host, ipaddr, description from tbl_host order by host, ipaddr") != 0) {
        return out;
    }
    while (q.step() == kDbRow) {
        out += std::string(q.getRow(1)) + "\t" + q.getRow(0);
        const std::string desc = q.getRow(2);
        if (!desc.empty()) {
            out += "\t# " + desc;
        }
        out += "\r\n";
    }
    return out;
}
