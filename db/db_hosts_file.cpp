// Hosts files in and out of tbl_host.
#include "db_hosts_file.h"

#include "db_host.h"
#include "db_input.h"

#include <arpa/inet.h>

#include <cstring>
#include <set>
#include <sstream>

namespace {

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

void skip(Chosts_import* r, const std::string& why, int count)
{
    r->skipped += count;
    for (auto& reason : r->reasons) {
        if (reason.first == why) {
            reason.second += count;
            return;
        }
    }
    r->reasons.emplace_back(why, count);
}

// One entry to store, after every check.
struct Chost_entry
{
    std::string host;
    std::string addr;
    std::string desc;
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

// Reads the lines of text into entries, counting what is skipped and what is named twice.
void read_hosts(const std::string& text, std::vector<Chost_entry>* entries, Chosts_import* r)
{
    std::set<std::pair<std::string, std::string>> seen;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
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
            continue;  // blank or only a comment
        }
        const int count = static_cast<int>(fields.size()) - 1;
        if (count == 0) {
            skip(r, "line without a name", 1);
            continue;
        }
        // A tab in a comment is a blank, as between the fields; any other control character refuses the line.
        for (char& c : comment) {
            c = c == '\t' ? ' ' : c;
        }
        std::string why;
        if (input_plain_text(comment, &why) != 0 || input_plain_text(fields[0], &why) != 0) {
            skip(r, kSkipControl, count);
            continue;
        }
        std::string desc = input_trim(comment);
        desc.resize(input_utf8_fit(desc.c_str(), desc.size(), kInputDescMax));
        std::string addr;
        if (input_ip_addr(fields[0], &addr, &why) != 0) {
            skip(r, "not an IP address", count);
            continue;
        }
        if (const char* reason = address_skip_reason(addr)) {
            skip(r, reason, count);
            continue;
        }
        for (size_t i = 1; i < fields.size(); ++i) {
            const std::string& typed = fields[i];
            std::string host;
            if (input_plain_text(typed, &why) != 0) {
                skip(r, kSkipControl, 1);
            } else if (is_localhost_name(typed)) {
                skip(r, "localhost name", 1);
            } else if (input_host_name(typed, &host, &why) != 0) {
                skip(r, "not a usable name", 1);
            } else if (!seen.insert({host, addr}).second || cache_host_find(host.c_str(), addr.c_str(), nullptr) == 0) {
                r->already++;
            } else {
                entries->push_back({host, addr, desc});
            }
        }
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

}  // namespace

int db_host_import(const std::string& text, Chosts_import* result)
{
    Chosts_import counted;
    std::vector<Chost_entry> entries;
    // The file's lock first, then the in-memory one's, held to the end, so no other statement sees or falls between
    // the rows of a half-done import. The in-memory database keeps no journal and cannot roll back, so a failure
    // is undone by deleting the rows this import inserted (each was new: checked under the same lock); in the
    // file the whole import is one savepoint, written at once.
    Cdb_query fileTx(localDB);
    if (run(&fileTx, "savepoint host_import") != 0) {
        *result = counted;
        return 1;
    }
    Cdb_query memLock(cacheDB);
    if (memLock.prepare("select 1") != 0) {
        run(&fileTx, "release host_import");
        *result = counted;
        return 6;
    }
    read_hosts(text, &entries, &counted);
    int rc = 0;
    size_t done = 0;
    for (; done < entries.size(); ++done) {
        const Chost_entry& e = entries[done];
        if (ldb_host_set(cacheDB, e.host.c_str(), e.addr.c_str(), e.desc.c_str()) != 0) {
            rc = 6;
            break;
        }
        cdb_host_update_revhost(e.host.c_str(), e.addr.c_str());
        if (ldb_host_set(localDB, e.host.c_str(), e.addr.c_str(), e.desc.c_str()) != 0) {
            rc = 1;
            break;
        }
    }
    if (rc != 0) {
        // The entry that failed may be half written (inserted, its description not set): it goes too.
        for (size_t i = 0; i <= done && i < entries.size(); ++i) {
            ldb_host_del(cacheDB, entries[i].host.c_str(), entries[i].addr.c_str());
            ldb_host_del(localDB, entries[i].host.c_str(), entries[i].addr.c_str());
        }
    } else {
        counted.added = static_cast<int>(entries.size());
    }
    if (run(&fileTx, "release host_import") != 0 && rc == 0) {
        // The file did not take the import: the in-memory rows go as well.
        for (const Chost_entry& e : entries) {
            ldb_host_del(cacheDB, e.host.c_str(), e.addr.c_str());
        }
        counted.added = 0;
        rc = 1;
    }
    *result = counted;
    return rc;
}

std::string host_import_summary(const Chosts_import& r)
{
    std::string out = std::to_string(r.added) + " added, " + std::to_string(r.already) + " already there, " +
                      std::to_string(r.skipped) + " skipped.";
    for (const auto& [why, count] : r.reasons) {
        out += "\nSkipped " + std::to_string(count) + ": " + why + ".";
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
