// The service task: query resolution, the hand-off to the DoT pool, timers and message dispatch.
#include "vesk_task.h"

#include "db/db.h"
#include "db/db_dot_forward.h"
#include "db/db_dot_result.h"
#include "db/db_host.h"
#include "db/db_query.h"
#include "log/log.h"
#include "platform/base/kov_str.h"
#include "platform/base/kov_sys.h"
#include "platform/dns/dns_wire.h"
#include "platform/dns/dns_wire_hdr.h"
#include "vesk_query_log.h"
#include "vesk_route.h"
#include "vesk_signin.h"
#include "vesk_stats.h"
#include "vesk_tls_pool.h"
#include "vesk_udp_server.h"

#include <cstring>
#include <new>

// Timer tags: one byte each, only told apart by their address.
static const uint8_t oneMinuteTag = 1;
static const uint8_t twoSecondsTag = 2;

void Cvesk_transport::init()
{
    from = VESK_FROM_NONE;
    peer.clear();
    linkId = 0;
    arrivedNs = 0;
}

int veskQueryKey(const Cdns_query& query)
{
    return query.type | (query.dnssecOk ? 0x10000 : 0) | (query.cd ? 0x20000 : 0);
}

void Cvesk_dns_query_msg::init()
{
    KovMemReset(this, sizeof(*this));
    msgId = VESK_MSG_DNS_QUERY;
    srcTask = VESK_TASK_NUMBER;
    dstTask = VESK_TASK_NUMBER;
    length = sizeof(*this);
    transport.init();
    query.init();
}

Cvesk_task::Cvesk_task(Ckov_task_mgr* manager, uint16_t port)
    : Ckov_task(manager, VESK_TASK_NUMBER, "taskVESK"), dnsPort(port)
{
    init();
}

void Cvesk_task::init()
{
    oneMinuteTimer = 0;
    twoSecondsTimer = 0;
    dotRes = new (std::nothrow) Cvesk_tls_res(this);
    msgPool = new (std::nothrow) Ckov_data2msg_pool(this);
    setTimer(10);
}

int Cvesk_task::OnCreate()
{
    KovDebug("Cvesk_task::OnCreate");
    // Before the first query: a rule that goes away takes its cached answers with it.
    cache_rule_set_drop_hook(&veskRuleDropped);
    startOneMinuteTimer();
    start2SecondsTimer();
    Cvesk_udp_server* server = new (std::nothrow) Cvesk_udp_server(this, dnsPort);
    // Handed to the DoT pool before the listener's thread starts: no query, and so no exchange, can come earlier.
    if (dotRes != nullptr) {
        dotRes->setListener(server);
    }
    listener.store(server, std::memory_order_release);
    if (server != nullptr && server->isWorking() == 1) {
        server->start();  // after a failed bind the thread starts once a retry binds (twoSecondsProc)
    }
    return 0;
}

void Cvesk_task::startOneMinuteTimer()
{
    if (oneMinuteTimer == 0) {
        oneMinuteTimer = CreateTimer(0, 0, 1, &oneMinuteTag);
        if (oneMinuteTimer == 0) {
            return;  // never started again: the one-minute procedure does not run
        }
    }
    StartTimer(oneMinuteTimer, 60);
}

void Cvesk_task::start2SecondsTimer()
{
    if (twoSecondsTimer == 0) {
        twoSecondsTimer = CreateTimer(0, 0, 1, &twoSecondsTag);
        if (twoSecondsTimer == 0) {
            return;
        }
    }
    StartTimer(twoSecondsTimer, 2);
}

void Cvesk_task::signalProc()
{
    Ckov_task::signalProc();
    if (msgPool != nullptr) {
        // The answers of one batch of queries leave together when the batch is done; a lone query's answer
        // leaves as soon as it is made.
        Cvesk_udp_server* out = getListener();
        if (out != nullptr) {
            out->holdAnswers();
        }
        msgPool->sendMessageToTask();
        if (out != nullptr) {
            out->flushAnswers();
        }
    }
}

int Cvesk_task::fsmNotFound(Cmsg* msg)
{
    if (Ckov_task::fsmNotFound(msg) != 0) {
        return VESK_HANDLED;
    }
    if (msg == nullptr) {
        return VESK_UNHANDLED;
    }
    switch (msg->msgId) {
    case VESK_MSG_DNS_QUERY:
        procDNSQueryMsg(msg);
        return VESK_HANDLED;
    case KOV_MSG_TIMEOUT:
        procSysTimeoutMsg(msg);
        return VESK_HANDLED;
    default:
        return VESK_UNHANDLED;
    }
}

int Cvesk_task::procSysTimeoutMsg(const Cmsg* msg)
{
    if (msg->length < sizeof(Csys_timout_msg)) {
        return VESK_OK;
    }
    uint32_t id = static_cast<const Csys_timout_msg*>(msg)->timerId;
    if (id == 0) {
        return VESK_OK;
    }
    if (id == oneMinuteTimer) {
        StopTimer(oneMinuteTimer);
        oneMinuteProc();
        startOneMinuteTimer();
    } else if (id == twoSecondsTimer) {
        StopTimer(twoSecondsTimer);
        twoSecondsProc(false);
        if (!twoSecondsResting) {
            start2SecondsTimer();
        }
    }
    return VESK_OK;
}

void Cvesk_task::twoSecondsProc(bool minuteRound)
{
    Cvesk_udp_server* server = getListener();
    if (server != nullptr && server->isWorking() == 0 && ++bindRetryTicks * 2 >= Cvesk_udp_server::RetryBindSeconds) {
        bindRetryTicks = 0;
        if (server->retryBind() == 0) {
            server->start();
        }
    }
    cache_host_write_hits();  // the local hosts' counts a last lookup left waiting
    // An idle service writes nothing. Once the rounds after the last write have let its pending marks lapse (they
    // last 4 s), the rounds rest until the next question, and the one-minute round does their work meanwhile: it
    // takes the answers that lapse, and wakes the rounds when it finds a write (another thread's) since the last.
    // So an idle desktop neither wakes the task every 2 s nor runs the statements to find nothing.
    const int64_t changes = cacheDB != nullptr ? cacheDB->rowsChanged() : -1;
    if (changes != cleanedChanges) {
        quietCleanRounds = 0;
    } else if (quietCleanRounds < QuietCleanRounds) {
        ++quietCleanRounds;
    }
    if (quietCleanRounds < QuietCleanRounds || minuteRound) {
        cleanCaches();
    }
    signinProc();
    // Not while the port waits for its retry, nor while a sign-in mode is wanted or on (its end is watched here).
    twoSecondsResting = quietCleanRounds >= QuietCleanRounds && server != nullptr && server->isWorking() == 1 &&
                        veskSignin().state() == SIGNIN_OFF;
}

void Cvesk_task::cleanCaches()
{
    cache_query_clean();
    cache_dot_result_clean();
    // The answer caches are bounded too, or a flood of unique names would hold memory for the answers' TTLs.
    cache_dot_result_trim();
    cache_dot_forward_trim();
    // What the deletes freed goes back; else the in-memory database keeps the pages of its fullest moment.
    cache_db_release_free_pages();
    cleanedChanges = cacheDB != nullptr ? cacheDB->rowsChanged() : -1;
}

// Every DoT server of the list failing (none answering), with at least one asked.
static bool task_every_dot_server_failing()
{
    int failing = 0;
    for (const Cdot_health& h : Cdns_tls_client::healthSnapshot()) {
        if (h.transport != UPSTREAM_TLS || h.given[0] != 0) {
            continue;  // a rule's server
        }
        if (h.state == DOT_HEALTH_ANSWERING || h.state == DOT_HEALTH_NOT_ASKED) {
            return false;
        }
        ++failing;
    }
    return failing > 0;
}

void Cvesk_task::signinProc()
{
    Cvesk_signin& signin = veskSignin();
    const int state = signin.state();  // a mode past its time ends here
    if (state == SIGNIN_OFF && task_every_dot_server_failing() && veskLinkUp()) {
        signin.noteOwnSymptom();
    }
    if (!signin.probeDue() || dotRes == nullptr) {
        return;
    }
    // Whether a DoT server answers again: the root's name servers, asked of the list as any question is; any
    // answer from a DoT server ends the mode (onResult).
    uint8_t msg[DNS_QUESTION_MAX];
    Cdns_query probe;
    probe.init();
    const int n = DnsBuildQuestion(0, ".", DNS_TYPE_NS, msg, static_cast<int>(sizeof(msg)));
    if (n <= 0 || DnsParseQuery(msg, n, &probe) != DNS_PARSE_OK) {
        return;
    }
    Cvesk_tls_node* node = dotRes->allocDoTNode();
    if (node == nullptr) {
        return;
    }
    node->transport.init();  // nobody waits for it
    node->query = probe;
    node->route = Cvesk_route();
    node->queryDoT(probe.transId, node->query.name, probe.type, nullptr);
}

void Cvesk_task::oneMinuteProc()
{
    if (twoSecondsResting) {
        twoSecondsProc(true);
        if (!twoSecondsResting) {
            start2SecondsTimer();
        }
    }
    cache_dot_forward_clean();
    if (dotRes != nullptr) {
        dotRes->selfChecking();
    }
}

void Cvesk_task::Print()
{
    Ckov_task::Print();
    int idle = 0;
    int busy = 0;
    if (dotRes != nullptr) {
        dotRes->getCounts(&idle, &busy);
    }
    KovDebug("DoT resource idle=%u, busy=%u", static_cast<unsigned>(idle), static_cast<unsigned>(busy));
    if (msgPool != nullptr) {
        msgPool->Print();
    }
}

int Cvesk_task::recvDNSQuery(uint8_t from, const Ckov_uaddr& peer, uint32_t linkId, const Cdns_query& query)
{
    Cvesk_dns_query_msg rec;
    rec.init();
    rec.query = query;
    rec.transport.from = from;
    rec.transport.peer = peer;
    rec.transport.linkId = linkId;
    rec.transport.arrivedNs = veskQueryLogOn() ? veskQueryNowNs() : 0;
    if (msgPool != nullptr) {
        if (msgPool->poolMsg(&rec, static_cast<int>(sizeof(rec))) != 0) {  // lost without an answer
            veskCount(veskStats.dropped);
        }
    }
    return VESK_OK;
}

int Cvesk_task::procDNSQueryMsg(const Cmsg* msg)
{
    if (msg->length < sizeof(Cvesk_dns_query_msg)) {
        return VESK_BAD_MESSAGE;
    }
    // The pool hands records aligned for any type, so the record is read in place.
    const Cvesk_dns_query_msg* rec = static_cast<const Cvesk_dns_query_msg*>(msg);
    const Cdns_query& query = rec->query;
    const Ckov_uaddr& peer = rec->transport.peer;
    uint16_t id = query.transId;
    outputLog("[%04x] '%s' query domain '%s'", id, peer.getAddrStr(), query.name);
    veskCount(veskStats.queries);
    if (twoSecondsResting) {
        twoSecondsResting = false;  // the clean-up rounds follow the questions again
        quietCleanRounds = 0;
        start2SecondsTimer();
    }

    // Before the local hosts: an entry of the user's cannot move localhost off the loopback addresses.
    if (answerSpecialName(rec->transport, query)) {
        return VESK_OK;
    }
    char addr[DNS_ADDR_SIZE] = {};
    if (cache_host_query(query.name, query.type, addr) == 0) {
        // The entry may hold only addresses of the other family: the answer then carries none.
        const bool carries = DnsAnswerCarriesAddr(addr, query.type);
        if (carries) {
            outputLog("[%04x] local host: '%s'", id, addr);
        } else {
            outputLog("[%04x] local host: no address of the type asked", id);
        }
        veskCount(veskStats.local);
        if (Cvesk_udp_server* out = getListener()) {
            out->sendDNSResult(peer, query, addr, VESK_LOCAL_TTL);
        }
        veskQueryNote(rec->transport, query, VESK_BY_LOCAL, DNS_RCODE_NOERROR, carries ? addr : nullptr);
        return VESK_OK;
    }
    // After the local hosts: a name under a forwarding rule is answered by the rule's servers (or from their
    // cached answers) and never by the DoT list.
    Cdb_rule_match rule;
    Cvesk_route route;
    const bool ruled = veskFindRoute(query.name, &rule, &route);
    if (answerFromCaches(rec->transport, query, route)) {
        return VESK_OK;
    }
    queryDoT(rec->transport, query, ruled ? &rule : nullptr);
    return VESK_TO_DOT;
}

// true when name (presentation text, any letter case) is domain or a name below it.
static bool task_below(const char* name, const char* domain)
{
    const size_t n = std::strlen(name);
    const size_t d = std::strlen(domain);
    if (n < d || (n > d && (name[n - d - 1] != '.' || (n > d + 1 && name[n - d - 2] == '\\')))) {
        return false;
    }
    for (size_t i = 0; i < d; ++i) {
        if (DnsLower(static_cast<uint8_t>(name[n - d + i])) != static_cast<uint8_t>(domain[i])) {
            return false;
        }
    }
    return true;
}

// The token of a check question "<VESK_CHECK_TOKEN_DIGITS hex digits>.<check domain>" (any letter case, as a
// resolver may vary it), else 0. The digits hold no escape, so the text names the labels exactly.
static uint64_t task_check_token(const char* name)
{
    const size_t n = std::strlen(name);
    if (n <= VESK_CHECK_TOKEN_DIGITS || name[VESK_CHECK_TOKEN_DIGITS] != '.') {
        return 0;
    }
    const char* rest = name + VESK_CHECK_TOKEN_DIGITS + 1;
    bool checkName = false;
    for (const char* domain : {VESK_CHECK_DOMAIN, VESK_CHECK_DOMAIN_FORWARDED}) {
        checkName = checkName || (std::strlen(rest) == std::strlen(domain) && task_below(rest, domain));
    }
    if (!checkName) {
        return 0;
    }
    uint64_t token = 0;
    for (int i = 0; i < VESK_CHECK_TOKEN_DIGITS; ++i) {
        const uint8_t c = DnsLower(static_cast<uint8_t>(name[i]));
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            return 0;
        }
        token = token << 4 | static_cast<uint64_t>(digit);
    }
    return token;
}

bool Cvesk_task::answerSpecialName(const Cvesk_transport& transport, const Cdns_query& query)
{
    const Ckov_uaddr& peer = transport.peer;
    const int kind = DnsSpecialName(query);
    // The forwarded check domain is answered as a name below invalid is.
    if (kind == DNS_SPECIAL_NONE && !task_below(query.name, VESK_CHECK_DOMAIN_FORWARDED)) {
        return false;
    }
    const uint16_t id = query.transId;
    Cvesk_udp_server* out = getListener();
    if (kind == DNS_SPECIAL_LOCALHOST) {
        // A question of another type gets no record (NODATA), as the name exists.
        const char* addr = query.type == DNS_TYPE_AAAA ? "::1" : "127.0.0.1";
        outputLog("[%04x] special name: '%s'", id, DnsAnswerCarriesAddr(addr, query.type) ? addr : "no record");
        if (out != nullptr) {
            out->sendDNSResult(peer, query, addr, VESK_LOCAL_TTL);
        }
        veskQueryNote(transport, query, VESK_BY_LOCAL, DNS_RCODE_NOERROR,
                      DnsAnswerCarriesAddr(addr, query.type) ? addr : nullptr);
    } else {
        const uint64_t token = task_check_token(query.name);
        if (token != 0) {
            veskStats.checkSeen.store(token, std::memory_order_release);
        }
        outputLog("[%04x] special name: NXDOMAIN", id);
        if (out != nullptr) {
            out->sendRcode(peer, query, DNS_RCODE_NXDOMAIN);
        }
        veskQueryNote(transport, query, VESK_BY_LOCAL, DNS_RCODE_NXDOMAIN, nullptr);
    }
    veskCount(veskStats.local);
    return true;
}

bool Cvesk_task::answerFromCaches(const Cvesk_transport& transport, const Cdns_query& query, const Cvesk_route& route)
{
    const Ckov_uaddr& peer = transport.peer;
    uint16_t id = query.transId;
    char addr[DNS_ADDR_SIZE] = {};
    int ttl = 0;
    // A question with DO or CD wants what only the upstream's whole answer holds: signatures, or data that did
    // not validate. CD answers are never kept.
    const bool plain = !query.dnssecOk && !query.cd;
    bool refresh = false;
    if (plain && cache_dot_result_get(query.name, veskRouteTypeKey(query.type, route), addr, &ttl, &refresh) == 0) {
        outputLog("[%04x] cached result: '%s'", id, addr);
        veskCount(veskStats.cached);
        if (Cvesk_udp_server* out = getListener()) {
            // The TTL stored with the result, not the time it has left.
            out->sendDNSResult(peer, query, addr, static_cast<uint32_t>(ttl));
        }
        if (refresh) {
            refreshInBackground(query, route);
        }
        veskQueryNote(transport, query, VESK_BY_CACHE, DNS_RCODE_NOERROR, addr, nullptr, 0, nullptr, &route);
        return true;
    }
    uint8_t raw[DNS_RAW_SIZE];
    int length = 0;
    if (!query.cd && cache_dot_forward_get(query.name, veskRouteKey(query, route), raw, &length, &refresh) == 0 &&
        length > 0 && length < DNS_RAW_SIZE) {
        outputLog("[%04x] forward cached result.", id);
        veskCount(veskStats.cached);
        DnsChangeTransID(raw, id);
        if (Cvesk_udp_server* out = getListener()) {
            out->sendDNSResult(peer, query, raw, length);
        }
        if (refresh) {
            refreshInBackground(query, route);
        }
        veskQueryNote(transport, query, VESK_BY_RAW, DNS_RCODE_NOERROR, nullptr, raw, length, nullptr, &route);
        return true;
    }
    return false;
}

void Cvesk_task::refreshInBackground(const Cdns_query& query, const Cvesk_route& route)
{
    // A rule's answers lapse and are asked again as they come: the rule's servers are the network's own, near.
    // Answers of the sign-in mode last as long as it does.
    if (route.rule || route.signin) {
        return;
    }
    const int key = veskRouteKey(query, route);
    // One question per name at a time: none while a mark or a node says one is on its way.
    if (dotRes == nullptr || cache_query_has(query.name, key) == 1) {
        return;
    }
    Cvesk_tls_node* node = dotRes->allocRefreshNode(query, route);
    if (node == nullptr) {
        return;  // carried already, enough refreshes out, or no idle node: the row lapses as it would have
    }
    cache_query_set(query.name, key);
    node->transport.init();  // nobody waits for it: the answer is for the caches (and any repeat that joins it)
    node->query = query;
    node->route = route;
    outputLog("[%04x] asking upstream again before it lapses.", query.transId);
    node->queryDoT(query.transId, node->query.name, query.type, nullptr);
}

int Cvesk_task::queryDoT(const Cvesk_transport& transport, const Cdns_query& query, const Cdb_rule_match* rule)
{
    Cvesk_route route;
    if (rule != nullptr) {
        route.rule = true;
        KovCopyStr(route.domain, rule->domain, DNS_NAME_SIZE - 1);
        KovCopyStr(route.label, rule->label, RULE_LABEL_SIZE - 1);
    } else if (veskSignin().on()) {
        // The user asked for it: in plain DNS to the network's own servers, its answers kept apart.
        route.signin = true;
        if (answerFromCaches(transport, query, route)) {
            return VESK_OK;
        }
    }
    // A blank name counts as pending, so a query without a name is dropped here.
    if (KovStrIsBlank(query.name)) {
        veskCount(veskStats.dropped);
        return VESK_PENDING;
    }
    // Nothing more goes upstream for a question on its way (in any letter case): the client waits for its
    // answer, or beyond the bound hears SERVFAIL at once rather than nothing.
    int waiting = dotRes != nullptr ? dotRes->addWaiter(transport, query, route) : VESK_NOT_CARRIED;
    if (waiting == VESK_ANSWER_STALE && !dotRes->answerStale(transport, query, route)) {
        // The kept answer went meanwhile: it waits after all.
        waiting = dotRes->addWaiter(transport, query, route, true);
    }
    if (waiting != VESK_NOT_CARRIED) {
        if (waiting == VESK_WAITERS_FULL) {
            outputLog("[%04x] %d clients wait on this question already.", query.transId, VESK_MAX_WAITERS);
            dotRes->failClient(transport, query, route);
        }
        return VESK_PENDING;
    }
    const int key = veskRouteKey(query, route);
    // The mark is set first, in one statement that also tells whether one was there: the common miss finds none.
    if (cache_query_set(query.name, key) != 0) {
        // A mark that no exchange carries: one has just ended, whose answer is cached by now, or one went
        // without a trace. The question is answered from the cache or asked anew under a mark of its own.
        if (answerFromCaches(transport, query, route)) {
            return VESK_OK;
        }
        cache_query_del(query.name, key);
        cache_query_set(query.name, key);
    }
    if (dotRes != nullptr && dotRes->zoneFull(query)) {
        cache_query_del(query.name, key);
        outputLog("[%04x] %d questions under its zone are on their way.", query.transId, VESK_ZONE_SHARE);
        dotRes->failClient(transport, query, route);
        return VESK_ZONE_FULL;
    }
    Cvesk_tls_node* node = dotRes != nullptr ? dotRes->allocDoTNode() : nullptr;
    if (node == nullptr) {
        // No mark is left behind, so a repeat is tried again as soon as a node is free.
        cache_query_del(query.name, key);
        outputLog("no enough DoT resource.");
        if (dotRes != nullptr) {
            dotRes->failClient(transport, query);
        }
        return VESK_NO_NODE;
    }
    node->transport = transport;
    node->query = query;
    node->route = route;
    node->queryDoT(query.transId, node->query.name, query.type, rule);
    return VESK_OK;
}
