// Fuzz target: an upstream answer into the address text and TTL, then the answer sent back to the client.
#include "platform/dns/dns_wire.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 65535) {
        return 0;
    }
    // The asked type follows from the message's last byte, so the fuzzer reaches A, AAAA and the others.
    const uint16_t types[] = {1, 28, 5, 255};
    const uint16_t type = types[data[size - 1] & 3];
    const uint16_t id = static_cast<uint16_t>((data[0] << 8) | data[1]);
    int rcode = -1;
    char addr[DNS_ADDR_SIZE];
    uint32_t ttl = 0;
    if (DnsReadAnswer(data, static_cast<int>(size), id, "a.test", type, &rcode, addr, &ttl) != 0 || addr[0] == 0) {
        return 0;
    }
    uint8_t ip[16];
    if (rcode != 0 || ttl > 0x7FFFFFFFu || inet_pton(type == 1 ? AF_INET : AF_INET6, addr, ip) != 1) {
        std::abort();  // an address text only for a NOERROR answer, of the asked family
    }
    uint8_t q[DNS_QUESTION_MAX];
    const int qn = DnsBuildQuestion(0x0102, "A.Test", type, q, sizeof(q));
    Cdns_query query;
    uint8_t out[1024];
    char again[DNS_ADDR_SIZE];
    uint32_t ttl2 = 0;
    if (qn < 0 || DnsParseQuery(q, qn, &query) != DNS_PARSE_OK) {
        std::abort();
    }
    const int n = DnsBuildAnswer(query, addr, ttl, out, sizeof(out));
    if (n < 0 || DnsReadAnswer(out, n, 0x0102, "a.test", type, &rcode, again, &ttl2) != 0 ||
        std::strcmp(again, addr) != 0 || ttl2 != ttl) {
        std::abort();  // the client gets exactly the address and TTL that came from upstream
    }
    return 0;
}
