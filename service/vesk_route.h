// Where a question goes: a name under a forwarding rule to that rule's own servers (plain DNS or DoT), every
// other name to the DoT list. Answers from a rule's servers are cached and marked pending under keys of their
// own (VESK_KEY_RULE), so that they never answer a name outside the rule, nor a DoT answer a name under it, and
// they are dropped when their rule goes away.
//
// Threads: veskFindRoute and veskRuleCandidates run on the task thread; veskRuleStillHolds on the DoT library's
// callback threads; veskRuleDropped on whichever thread changes the rules.
#pragma once

#include "db/db_rule.h"
#include "platform/dns/dns_types.h"
#include "platform/upstream/dns_tls_client.h"

// Above the DO and CD bits of veskQueryKey.
constexpr int VESK_KEY_RULE = 0x40000;

// The route one question took, kept with it while it is on its way.
struct Cvesk_route
{
    bool rule = false;                 // false: the DoT list
    bool signin = false;               // the network's own servers, in sign-in mode (never with rule)
    char domain[DNS_NAME_SIZE] = {};   // the rule's domain
    char label[RULE_LABEL_SIZE] = {};  // "" a user's rule, else its origin ("VPN tun0")

    void clear();
};

// The cache and pending key of a question on route.
int veskRouteKey(const Cdns_query& query, const Cvesk_route& route);
// The parsed cache's key of a plain question of type on route.
int veskRouteTypeKey(int type, const Cvesk_route& route);

// The rule name falls under: true with *match and *route filled; false (route cleared) when none does.
bool veskFindRoute(const char* name, Cdb_rule_match* match, Cvesk_route* route);

// The engine's candidates for a rule's servers, in the rule's order; one that does not parse, or does not fit
// the engine's text, is left out (count 0: none left). Each keeps its stored text as the given text, which the
// health snapshot and the log show.
void veskRuleCandidates(const Cdb_rule_match& match, Cdot_candidates* out);

// A rule answer for name may still be cached: name still falls under the rule of domain.
bool veskRuleStillHolds(const char* name, const char* domain);

// The rules' drop hook: the cached answers of names at or under domain that came from a rule's servers go.
void veskRuleDropped(const char* domain);
