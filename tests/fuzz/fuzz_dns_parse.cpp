// Fuzz target: one datagram into Cdns_query, and the answer we would send to it.
#include "platform/dns/dns_wire.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65535) {
        return 0;
    }
    Cdns_query q;
    const int rc = DnsParseQuery(data, static_cast<int>(size), &q);
    const size_t len = strnlen(q.name, DNS_NAME_SIZE);
    if (len >= DNS_NAME_SIZE || std::memchr(q.name, '\r', len) || std::memchr(q.name, '\n', len) ||
        q.qwireLen > DNS_NAME_SIZE + 4) {
        std::abort();  // the name must end inside its field and never carry a line break
    }
    uint8_t out[1024];
    const int n = rc == DNS_PARSE_OK ? DnsBuildAnswer(q, "192.0.2.1", 300, out, sizeof(out))
                                     : DnsBuildError(q, DNS_RCODE_FORMERR, out, sizeof(out));
    if (rc != DNS_PARSE_DROP && (n < 12 || n > 512)) {
        std::abort();  // every answer we build fits a plain UDP datagram
    }
    return 0;
}
