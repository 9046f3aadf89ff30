// Fuzz target: DnsChangeTransID on any stored 800-byte buffer and length, then the raw send to a client.
#include "platform/dns/dns_udp_server.h"
#include "platform/dns/dns_wire.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace {
// A server bound to a free loopback port, and a sink socket that receives (and never reads) what it sends.
struct Csend_rig
{
    Cdns_udp_server server;
    Ckov_uaddr sink;
    Csend_rig()
    {
        server.bindDNSPort(0);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in in4{};
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(in4);
        bind(fd, reinterpret_cast<sockaddr*>(&in4), sizeof(in4));
        getsockname(fd, reinterpret_cast<sockaddr*>(&in4), &len);
        sink.set(reinterpret_cast<sockaddr*>(&in4), len);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Csend_rig rig;
    if (size < 5) {
        return 0;
    }
    const uint16_t id = static_cast<uint16_t>((data[0] << 8) | data[1]);
    const int length = (data[2] << 8) | data[3];  // as stored, trusted by nobody
    const bool edns = (data[4] & 1) != 0;
    uint8_t raw[DNS_RAW_SIZE] = {};
    std::memcpy(raw, data + 5, size - 5 < sizeof(raw) ? size - 5 : sizeof(raw));
    uint8_t before[DNS_RAW_SIZE];
    std::memcpy(before, raw, sizeof(raw));
    DnsChangeTransID(raw, id);
    if (raw[0] != (id >> 8) || raw[1] != (id & 0xFF) || std::memcmp(raw + 2, before + 2, sizeof(raw) - 2) != 0) {
        std::abort();
    }
    // The client's query: a.test A, with an OPT record of payload 700 when edns.
    const uint8_t q[] = {0x01, 0x02, 0x01, 0x00, 0,    1,   0,   0, 0, 0, 0, static_cast<uint8_t>(edns ? 1 : 0),
                         1,    'a',  4,    't',  'e',  's', 't', 0, 0, 1, 0, 1,
                         0,    0,    41,   0x02, 0xBC, 0,   0,   0, 0, 0, 0};
    Cdns_query query;
    if (DnsParseQuery(q, edns ? static_cast<int>(sizeof(q)) : 24, &query) != DNS_PARSE_OK) {
        std::abort();
    }
    const int rc = rig.server.sendDNSResult(rig.sink, query, raw, length);
    if ((length > DNS_RAW_SIZE || length < 12) && rc != 4) {
        std::abort();  // a length past the buffer is never sent
    }
    return 0;
}
