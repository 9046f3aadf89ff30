// Forwarding rules (tbl_rule): names under a domain are asked of that domain's own servers instead of the DoT
// list. One row is one server for one domain; the rows of a domain are its servers.
//
// Two kinds of rule meet in one in-memory set: the user's, kept in tbl_rule in both databases, and the automatic
// ones a desktop service reports (a VPN's domains), kept only in memory and replaced as a whole. A user's rule for
// a domain hides the automatic rules of that same domain.
//
// Threads: writes (db_rule_set, db_rule_del, cache_rule_set_auto) and the rebuilds they cause run on the main
// thread (any one thread at a time is enough; rebuilds are serialised). cache_rule_match runs on the DNS service's
// threads: it reads an immutable snapshot of the set that a rebuild swaps in under a short lock, never the database.
#pragma once

#include "db.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr int RULE_MAX_SERVERS = 8;    // servers of one domain handed to a question; rows past it are not used
constexpr int RULE_SERVER_SIZE = 256;  // a server's text, 255 characters and the NUL
constexpr int RULE_LABEL_SIZE = 64;    // an automatic rule's origin ("VPN tun0"), 63 characters and the NUL
constexpr int RULE_MAX_AUTO = 1024;    // automatic rules kept at most; further records are left out

struct Cdb_rule_match
{
    char domain[DNS_NAME_SIZE];                        // the rule's domain: ACE, lower case, no final dot
    char servers[RULE_MAX_SERVERS][RULE_SERVER_SIZE];  // server texts as stored, in the order to take them
    int count;
    char label[RULE_LABEL_SIZE];  // "" for a user's rule, else the automatic rule's origin, e.g. "VPN tun0"
};

// One rule as the window lists it, or as a desktop service hands it over (label set, description unused).
struct Cdb_rule_row
{
    std::string domain;
    std::string server;
    std::string description;
    std::string label;  // "" for a user's rule
};

int local_rule_init();
// Creates tbl_rule in the file.
void local_rule_init_v1();
void cache_rule_init();
// Copies the file's rows into memory and builds the match set (start-up).
void cache_rule_load_all_data();
// Keyed write of one (domain, server) row into db, description as value: 0, 5, 11 or 1. Texts as given.
int ldb_rule_set(Clocal_db* db, const char* domain, const char* server, const char* description);
// 0 deleted (also when missing), 4 blank argument, 11 not prepared, 1 the delete failed.
int ldb_rule_del(Clocal_db* db, const char* domain, const char* server);
// Checks and stores a user's rule in both databases, memory first, and rebuilds the match set. The domain is
// stored as input_rule_domain gives it, the server as input_rule_server does, so one rule has one key whatever its
// spelling. 0 written; 4 blank or unusable domain or server; 6 the in-memory write failed (file untouched).
int db_rule_set(const char* domain, const char* server, const char* description);
// 0 deleted (also when missing); 6 blank argument or the in-memory delete failed (file untouched). Rebuilds.
int db_rule_del(const char* domain, const char* server);
// Whether the in-memory table holds this user's row: 0 with its description (when not null), 8 not there.
int cache_rule_find(const char* domain, const char* server, std::string* description);
// Every rule for the window: the user's rows of the in-memory table, then the automatic ones, each with its label.
std::vector<Cdb_rule_row> cache_rule_list();
// Rebuilds the match set from the in-memory table and the automatic rules (after a change made below db_rule_*).
void cache_rule_load_to_set();
// Replaces every automatic rule at once (domain, server and label of each; description ignored). A record whose
// domain or server does not pass the checks of input_rule_domain / input_rule_server is left out, and so is every
// record past the first RULE_MAX_AUTO usable ones. Domains keep the order of their first record, servers the order
// they come in.
void cache_rule_set_auto(const std::vector<Cdb_rule_row>& records);
// Empties the match set and the automatic rules without touching a database (test set-ups).
void cache_rule_clear_set();
// Grows by one at every rebuild that changed the set, so a window can tell when to read the list again.
uint64_t cache_rule_generation();

// The longest rule whose domain is name or a parent of it on label boundaries, in any letter case, a final dot
// ignored. 0 found with *out filled (the servers start where this domain's rotation is and go on in stored
// order); 8 no rule; 4 name blank. Any thread; with no rules it costs one atomic read.
int cache_rule_match(const char* name, Cdb_rule_match* out);
// hook(domain) runs on the rebuilding thread, after the new set is in use, for every domain that lost its last
// rule or whose servers changed, so answers it got from the old servers can be dropped. Null: none.
void cache_rule_set_drop_hook(void (*hook)(const char* domain));
