// DNS messages that tests send as a client would.
#include "dns_test_msg.h"

#include "platform/dns/dns_wire.h"

#include <cstring>

// Checks the room for header, name, type and class before the first write, so a failed call leaves
// out untouched. For a.test the wire name takes 8 bytes and the whole message 12 + 8 + 4 = 24.
int test_plain_question(uint16_t id, const char* name, uint16_t type, uint8_t* out, int cap)
{
    uint8_t wire[256];
    const int wlen = DnsTextToWireName(name, wire, sizeof(wire));
    if (wlen < 0 || out == nullptr || cap < 12 + wlen + 4) {
        return -1;
    }
    const uint8_t hdr[12] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::memcpy(out, hdr, sizeof(hdr));
    std::memcpy(out + 12, wire, static_cast<size_t>(wlen));
    uint8_t* p = out + 12 + wlen;
    p[0] = static_cast<uint8_t>(type >> 8);
    p[1] = static_cast<uint8_t>(type);
    p[2] = 0;
    p[3] = 1;
    return 12 + wlen + 4;
}

int test_edns_question(uint16_t id, const char* name, uint16_t type, uint16_t udpSize, bool dnssecOk, bool cd, bool ad,
                       uint8_t* out, int cap)
{
    const int n = test_plain_question(id, name, type, out, cap);
    if (n < 0 || cap < n + 11) {
        return -1;
    }
    // The plain question left this byte 0, so overwriting it loses nothing: 0x10 is CD, 0x20 is
    // AD.
    out[3] = static_cast<uint8_t>((cd ? 0x10 : 0) | (ad ? 0x20 : 0));
    out[11] = 1;
    // Root owner, type 41, then the class field carries the UDP size and the TTL field the DO bit;
    // no options follow, hence 11 bytes.
    const uint8_t opt[11] = {0,
                             0,
                             41,
                             static_cast<uint8_t>(udpSize >> 8),
                             static_cast<uint8_t>(udpSize),
                             0,
                             0,
                             static_cast<uint8_t>(dnssecOk ? 0x80 : 0),
                             0,
                             0,
                             0};
    std::memcpy(out + n, opt, sizeof(opt));
    return n + 11;
}
