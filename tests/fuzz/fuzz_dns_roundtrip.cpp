// Fuzz target: parse a query, encode its question again from the name text, parse that: the same question, padded,
// with the same DO and CD.
#include "platform/dns/dns_wire.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Cdns_query q;
    if (size > 65535 || DnsParseQuery(data, static_cast<int>(size), &q) != DNS_PARSE_OK) {
        return 0;
    }
    uint8_t msg[DNS_QUESTION_MAX];
    const int n = DnsBuildQuestion(q.transId, q.name, q.type, msg, sizeof(msg), DnsAskFlags(q));
    Cdns_query again;
    if (n < 0 || n % DNS_PAD_BLOCK != 0 || DnsParseQuery(msg, n, &again) != DNS_PARSE_OK ||
        again.transId != q.transId || again.type != q.type || std::strcmp(again.name, q.name) != 0 ||
        again.qwireLen != q.qwireLen || std::memcmp(again.qwire, q.qwire, q.qwireLen) != 0 || again.hasOpt != 1 ||
        again.dnssecOk != q.dnssecOk || again.cd != q.cd) {
        std::abort();  // the same question, padded to whole blocks, with the client's DO and CD
    }
    // Our own answer reads back as the answer to this very question.
    uint8_t ans[1024];
    const int a = DnsBuildAnswer(q, "192.0.2.1", 300, ans, sizeof(ans));
    int rcode = -1;
    char addr[DNS_ADDR_SIZE];
    uint32_t ttl = 0;
    if (a < 0 || DnsReadAnswer(ans, a, q.transId, q.name, q.type, &rcode, addr, &ttl) != 0 || rcode != 0 ||
        (q.type == 1 && std::strcmp(addr, "192.0.2.1") != 0)) {
        std::abort();
    }
    return 0;
}
