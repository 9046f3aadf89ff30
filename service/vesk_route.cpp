// Where a question goes: forwarding rules turned into the engine's candidates, the rule keys, and dropping a
// rule's answers.
#include "vesk_route.h"

#include "db/db.h"
#include "db/db_input.h"
#include "platform/base/kov_str.h"
#include "vesk_signin.h"
#include "vesk_task.h"

#include <cstring>

void Cvesk_route::clear()
{
    rule = false;
    signin = false;
    domain[0] = 0;
    label[0] = 0;
}

int veskRouteKey(const Cdns_query& query, const Cvesk_route& route)
{
    return veskQueryKey(query) | (route.rule ? VESK_KEY_RULE : 0) | (route.signin ? VESK_KEY_SIGNIN : 0);
}

int veskRouteTypeKey(int type, const Cvesk_route& route)
{
    return type | (route.rule ? VESK_KEY_RULE : 0) | (route.signin ? VESK_KEY_SIGNIN : 0);
}

bool veskFindRoute(const char* name, Cdb_rule_match* match, Cvesk_route* route)
{
    route->clear();
    if (cache_rule_match(name, match) != 0) {
        return false;
    }
    route->rule = true;
    KovCopyStr(route->domain, match->domain, DNS_NAME_SIZE - 1);
    KovCopyStr(route->label, match->label, RULE_LABEL_SIZE - 1);
    return true;
}

void veskRuleCandidates(const Cdb_rule_match& match, Cdot_candidates* out)
{
    out->count = 0;
    for (int i = 0; i < match.count && i < RULE_MAX_SERVERS && out->count < DOT_MAX_CANDIDATES; ++i) {
        Cdb_rule_server srv{};
        if (db_rule_server_parse(match.servers[i], &srv) != 0) {
            continue;
        }
        // The engine's text: the address, and for DoT the name the certificate must carry.
        char text[DNS_SERVER_SIZE] = {};
        Ckov_tmp_str_proxy t(text, DNS_SERVER_SIZE);
        t.append("%s", srv.addr);
        if (srv.tls && !KovStrIsBlank(srv.tlsName)) {
            t.append("#%s", srv.tlsName);
        }
        const size_t want = strlen(srv.addr) + (srv.tls && !KovStrIsBlank(srv.tlsName) ? 1 + strlen(srv.tlsName) : 0);
        if (want >= static_cast<size_t>(DNS_SERVER_SIZE) || srv.port == 0) {
            continue;  // longer than the engine takes: never a cut name that would authenticate another server
        }
        const int n = out->count;
        KovCopyStr(out->server[n], text, DNS_SERVER_SIZE - 1);
        out->port[n] = srv.port;
        out->transport[n] = srv.tls ? UPSTREAM_TLS : UPSTREAM_PLAIN;
        KovCopyStr(out->given[n], match.servers[i], UPSTREAM_GIVEN_SIZE - 1);
        out->count = n + 1;
    }
}

bool veskRuleStillHolds(const char* name, const char* domain)
{
    Cdb_rule_match m;
    return cache_rule_match(name, &m) == 0 && strcmp(m.domain, domain) == 0;
}

void veskRuleDropped(const char* domain)
{
    cache_answers_drop_under(domain, VESK_KEY_RULE);
}
