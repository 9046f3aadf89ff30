// Forwarding rules: tbl_rule in both databases, the automatic rules in memory, and the match set built from both.
//
// The match set is a hash of domains, built whole at each change and swapped in under ruleMtx; a question looks
// up its own name, then each parent on a label boundary, longest first, so the first hit is the longest rule and
// the work follows the number of labels, never the number of rules. ruleCount lets a question skip all of it
// while there are no rules.
#include "db_rule.h"

#include "db_input.h"
#include "db_sys.h"

#include "platform/base/kov_str.h"
#include "platform/base/kov_sync.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

struct Crule_entry
{
    std::string domain;
    std::vector<std::string> servers;
    std::string label;
    mutable std::atomic<uint32_t> turn{0};  // where the next question starts among the servers
};

// Never changed once published: readers hold it through their own shared_ptr while they look.
struct Crule_set
{
    std::deque<Crule_entry> entries;  // a deque keeps the entries where they are as it grows
    std::unordered_map<std::string_view, Crule_entry*> byDomain;  // views of the entries' own domains
    size_t longest = 0;                                           // the longest domain, in bytes

    Crule_entry* find(const std::string& domain) const
    {
        auto it = byDomain.find(domain);
        return it == byDomain.end() ? nullptr : it->second;
    }
    Crule_entry* add(const std::string& domain, const std::string& label)
    {
        Crule_entry& e = entries.emplace_back();
        e.domain = domain;
        e.label = label;
        byDomain.emplace(e.domain, &e);
        longest = std::max(longest, domain.size());
        return &e;
    }
};

// The published set. Its destructor runs at exit while service threads may still ask: it empties the set under
// the lock, so a late question finds no rule rather than freed memory.
class Crule_current
{
public:
    Crule_current() = default;
    ~Crule_current();
    Crule_current(const Crule_current&) = delete;
    Crule_current& operator=(const Crule_current&) = delete;

    std::shared_ptr<const Crule_set> set;  // guarded by ruleMtx; null means no rule
};

// Defined before current so it outlives it.
Ckov_mutex ruleMtx;  // guards current.set
Crule_current current;
std::atomic<int> ruleCount{0};  // domains in current.set; read without the lock on every question

Ckov_mutex rebuildMtx;                // serialises rebuilds; guards autoRules
std::vector<Cdb_rule_row> autoRules;  // checked, without duplicates
std::atomic<uint64_t> generation{0};
std::atomic<void (*)(const char*)> dropHook{nullptr};

Crule_current::~Crule_current()
{
    ruleMtx.Take();  // guards current.set
    set.reset();
    ruleCount.store(0);
    ruleMtx.Give();
}

std::shared_ptr<const Crule_set> rule_snapshot()
{
    ruleMtx.Take();  // guards current.set
    std::shared_ptr<const Crule_set> snap = current.set;
    ruleMtx.Give();
    return snap;
}

bool same_entry(const Crule_entry& a, const Crule_entry& b)
{
    return a.servers == b.servers && a.label == b.label;
}

void ldb_rule_create(Clocal_db* db)
{
    Cdb_query q(db);
    q.query("create table if not exists tbl_rule ( domain char(256) default '', server char(256) default '', "
            "description char(64) default '', primary key(domain, server))");
}

// The stored forms of a typed domain and server: 0, or 4 when either is unusable.
int rule_normalise(const char* domain, const char* server, std::string* d, std::string* s)
{
    std::string why;
    if (input_rule_domain(domain == nullptr ? "" : domain, d, &why) != 0) {
        return 4;
    }
    return input_rule_server(server == nullptr ? "" : server, s, &why) != 0 ? 4 : 0;
}

}  // namespace

void local_rule_init_v1()
{
    ldb_rule_create(localDB);
}

int local_rule_init()
{
    local_rule_init_v1();
    int version = local_ver_get_version(TBL_ID_RULE);
    if (version <= 0) {
        return local_ver_set(TBL_ID_RULE, 1);
    }
    return version;
}

void cache_rule_init()
{
    ldb_rule_create(cacheDB);
}

int ldb_rule_set(Clocal_db* db, const char* domain, const char* server, const char* description)
{
    Cdb_query q(db);
    bool exists = false;
    if (q.prepare("select count(*) from tbl_rule where domain=:domain and server=:server") == 0) {
        q.bindStr(":domain", domain);
        q.bindStr(":server", server);
        exists = q.step() == kDbRow && q.getRowIntVal(0) == 1;
    }
    q.release();
    if (!exists) {
        if (q.prepare("insert into tbl_rule (domain, server) values (:domain, :server)") != 0) {
            return 5;
        }
        q.bindStr(":domain", domain);
        q.bindStr(":server", server);
        if (q.step() != kDbDone) {
            return 5;
        }
        q.release();
    }
    if (q.prepare("update tbl_rule set description=:description where domain=:domain and server=:server") != 0) {
        return 11;
    }
    q.bindStr(":description", description == nullptr ? "" : description);
    q.bindStr(":domain", domain);
    q.bindStr(":server", server);
    return q.step() == kDbDone ? 0 : 1;
}

int ldb_rule_del(Clocal_db* db, const char* domain, const char* server)
{
    if (KovStrIsBlank(domain) || KovStrIsBlank(server)) {
        return 4;
    }
    Cdb_query q(db);
    if (q.prepare("delete from tbl_rule where domain=:domain and server=:server") != 0) {
        return 11;
    }
    q.bindStr(":domain", domain);
    q.bindStr(":server", server);
    return q.step() == kDbDone ? 0 : 1;
}

int db_rule_set(const char* domain, const char* server, const char* description)
{
    std::string d;
    std::string s;
    if (rule_normalise(domain, server, &d, &s) != 0) {
        return 4;
    }
    if (ldb_rule_set(cacheDB, d.c_str(), s.c_str(), description) != 0) {
        return 6;
    }
    ldb_rule_set(localDB, d.c_str(), s.c_str(), description);
    cache_rule_load_to_set();
    return 0;
}

// A row is deleted by its stored key; a typed spelling of it is taken to the stored form first.
int db_rule_del(const char* domain, const char* server)
{
    if (KovStrIsBlank(domain) || KovStrIsBlank(server)) {
        return 6;
    }
    std::string d = domain;
    std::string s = server;
    rule_normalise(domain, server, &d, &s);
    if (ldb_rule_del(cacheDB, d.c_str(), s.c_str()) != 0) {
        return 6;
    }
    ldb_rule_del(localDB, d.c_str(), s.c_str());
    cache_rule_load_to_set();
    return 0;
}

int cache_rule_find(const char* domain, const char* server, std::string* description)
{
    Cdb_query q(cacheDB);
    if (q.prepare("select description from tbl_rule where domain=:domain and server=:server") != 0) {
        return 8;
    }
    q.bindStr(":domain", domain);
    q.bindStr(":server", server);
    if (q.step() != kDbRow) {
        return 8;
    }
    if (description != nullptr) {
        *description = q.getRow(0);
    }
    return 0;
}

// Rows of a file written by hand or by an older program are brought to the stored forms; a row that cannot be
// used stays in the file untouched and out of memory.
void cache_rule_load_all_data()
{
    Cdb_query q(localDB);
    if (q.prepare("select domain, server, description from tbl_rule") == 0) {
        while (q.step() == kDbRow) {
            std::string d;
            std::string s;
            if (rule_normalise(q.getRow(0), q.getRow(1), &d, &s) == 0) {
                ldb_rule_set(cacheDB, d.c_str(), s.c_str(), q.getRow(2));
            }
        }
    }
    q.release();
    cache_rule_load_to_set();
}

std::vector<Cdb_rule_row> cache_rule_list()
{
    std::vector<Cdb_rule_row> rows;
    {
        Cdb_query q(cacheDB);
        if (q.prepare("select domain, server, description from tbl_rule order by domain, server") == 0) {
            while (q.step() == kDbRow) {
                rows.push_back({q.getRow(0), q.getRow(1), q.getRow(2), ""});
            }
        }
    }
    rebuildMtx.Take();  // guards autoRules
    rows.insert(rows.end(), autoRules.begin(), autoRules.end());
    rebuildMtx.Give();
    return rows;
}

void cache_rule_load_to_set()
{
    std::vector<std::pair<std::string, std::string>> user;
    {
        Cdb_query q(cacheDB);
        if (q.prepare("select domain, server from tbl_rule order by rowid") == 0) {
            while (q.step() == kDbRow) {
                if (!KovStrIsBlank(q.getRow(0)) && !KovStrIsBlank(q.getRow(1))) {
                    user.emplace_back(q.getRow(0), q.getRow(1));
                }
            }
        }
    }  // the statement is released before any lock of ours is taken

    auto next = std::make_shared<Crule_set>();
    rebuildMtx.Take();  // guards autoRules; serialises rebuilds
    for (const auto& [domain, server] : user) {
        Crule_entry* e = next->find(domain);
        if (e == nullptr) {
            e = next->add(domain, "");
        }
        e->servers.push_back(server);
    }
    for (const Cdb_rule_row& r : autoRules) {
        // A user's rule keeps its domain to itself; of two origins claiming a domain the first one keeps it.
        Crule_entry* e = next->find(r.domain);
        if (e == nullptr) {
            e = next->add(r.domain, r.label);
        }
        if (e->label == r.label) {
            e->servers.push_back(r.server);
        }
    }

    std::shared_ptr<const Crule_set> prev = rule_snapshot();
    std::vector<std::string> dropped;
    bool changed = false;
    if (prev != nullptr) {
        for (const Crule_entry& old : prev->entries) {
            const Crule_entry* now = next->find(old.domain);
            if (now == nullptr || !same_entry(old, *now)) {
                dropped.push_back(old.domain);
            }
        }
        changed = !dropped.empty() || prev->entries.size() != next->entries.size();
    } else {
        changed = !next->entries.empty();
    }
    const int count = static_cast<int>(next->entries.size());
    std::shared_ptr<const Crule_set> publish;
    if (count > 0) {
        publish = std::move(next);
    }
    ruleMtx.Take();  // guards current.set
    current.set = std::move(publish);
    ruleCount.store(count, std::memory_order_release);
    ruleMtx.Give();
    if (changed) {
        generation.fetch_add(1);
    }
    rebuildMtx.Give();

    void (*hook)(const char*) = dropHook.load();
    if (hook != nullptr) {
        for (const std::string& domain : dropped) {
            hook(domain.c_str());
        }
    }
}

void cache_rule_set_auto(const std::vector<Cdb_rule_row>& records)
{
    std::vector<Cdb_rule_row> checked;
    std::unordered_set<std::string> keys;  // domain and server of each record taken
    for (const Cdb_rule_row& r : records) {
        if (checked.size() >= static_cast<size_t>(RULE_MAX_AUTO)) {
            break;  // what a desktop service reports is outside input: its size is bounded here
        }
        Cdb_rule_row row;
        if (rule_normalise(r.domain.c_str(), r.server.c_str(), &row.domain, &row.server) != 0) {
            continue;
        }
        row.label = r.label.substr(0, input_utf8_fit(r.label.c_str(), r.label.size(), RULE_LABEL_SIZE - 1));
        if (row.label.empty()) {
            row.label = "automatic";  // an empty label is what marks a user's rule
        }
        if (keys.insert(row.domain + " " + row.server).second) {
            checked.push_back(std::move(row));
        }
    }
    // Grouped by domain in the order of each domain's first record, so a domain's servers sit together.
    std::unordered_map<std::string, size_t> firstSeen;
    for (const Cdb_rule_row& r : checked) {
        firstSeen.emplace(r.domain, firstSeen.size());
    }
    std::stable_sort(checked.begin(), checked.end(), [&](const Cdb_rule_row& a, const Cdb_rule_row& b) {
        return firstSeen[a.domain] < firstSeen[b.domain];
    });
    rebuildMtx.Take();  // guards autoRules
    autoRules.swap(checked);
    rebuildMtx.Give();
    cache_rule_load_to_set();
}

void cache_rule_clear_set()
{
    rebuildMtx.Take();  // guards autoRules
    autoRules.clear();
    ruleMtx.Take();  // guards current.set
    current.set.reset();
    ruleCount.store(0);
    ruleMtx.Give();
    generation.fetch_add(1);
    rebuildMtx.Give();
}

uint64_t cache_rule_generation()
{
    return generation.load();
}

void cache_rule_set_drop_hook(void (*hook)(const char* domain))
{
    dropHook.store(hook);
}

int cache_rule_match(const char* name, Cdb_rule_match* out)
{
    if (KovStrIsBlank(name)) {
        return 4;
    }
    if (ruleCount.load(std::memory_order_acquire) == 0) {
        return 8;
    }
    // The name in lower case, and where each of its labels starts. A dot escaped as "\." belongs to its label,
    // and a backslash escapes the one character after it ("\\", or the first digit of "\DDD").
    char key[DNS_NAME_SIZE];
    int starts[DNS_NAME_SIZE];  // a name of dots alone starts a label at every byte
    int labels = 0;
    int len = 0;
    bool labelStart = true;
    for (const char* p = name; *p != 0; ++p) {
        if (len >= DNS_NAME_SIZE - 1) {
            return 8;  // longer than any name: never cut it into another one
        }
        char c = *p;
        if (labelStart) {
            starts[labels++] = len;
            labelStart = false;
        }
        if (c == '\\' && p[1] != 0) {
            key[len++] = c;
            c = *++p;
            if (len >= DNS_NAME_SIZE - 1) {
                return 8;
            }
        } else if (c == '.') {
            labelStart = true;
        }
        key[len++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (len > 0 && key[len - 1] == '.' && labelStart) {
        --len;  // the final dot of an absolute name
    }
    key[len] = 0;

    std::shared_ptr<const Crule_set> set = rule_snapshot();
    if (set == nullptr) {
        return 8;
    }
    for (int i = 0; i < labels; ++i) {
        const size_t size = static_cast<size_t>(len - starts[i]);
        if (size == 0 || size > set->longest) {
            continue;
        }
        auto it = set->byDomain.find(std::string_view(key + starts[i], size));
        if (it == set->byDomain.end()) {
            continue;
        }
        const Crule_entry& e = *it->second;
        const size_t n = e.servers.size();
        const size_t first = n > 1 ? e.turn.fetch_add(1, std::memory_order_relaxed) % n : 0;
        out->count = 0;
        for (size_t k = 0; k < n && out->count < RULE_MAX_SERVERS; ++k) {
            KovCopyStr(out->servers[out->count++], e.servers[(first + k) % n].c_str(), RULE_SERVER_SIZE - 1);
        }
        KovCopyStr(out->domain, e.domain.c_str(), DNS_NAME_SIZE - 1);
        KovCopyStr(out->label, e.label.c_str(), RULE_LABEL_SIZE - 1);
        return 0;
    }
    return 8;
}
