// The DNS wire layout, named once: the header's offsets and flag bits, big-endian 16- and 32-bit reads and
// writes, the two-byte length in front of a message on TCP and TLS, and letter case in names. Header only; the
// codec, the listeners and the DoT engine read and write messages through these and nothing else.
#pragma once

#include <cstdint>

constexpr int kDnsHdrSize = 12;
constexpr int kDnsOffId = 0;
constexpr int kDnsOffFlags = 2;  // QR, opcode, AA, TC, RD | RA, Z, AD, CD, rcode
constexpr int kDnsOffQdCount = 4;
constexpr int kDnsOffAnCount = 6;
constexpr int kDnsOffNsCount = 8;
constexpr int kDnsOffArCount = 10;
constexpr int kDnsLenPrefix = 2;  // the length in front of each message over TCP and TLS

// Bits of the 16-bit flags word at kDnsOffFlags.
constexpr uint16_t kDnsFlagQR = 0x8000;
constexpr uint16_t kDnsFlagAA = 0x0400;
constexpr uint16_t kDnsFlagTC = 0x0200;
constexpr uint16_t kDnsFlagRD = 0x0100;
constexpr uint16_t kDnsFlagRA = 0x0080;
constexpr uint16_t kDnsFlagAD = 0x0020;
constexpr uint16_t kDnsFlagCD = 0x0010;
constexpr int kDnsOpcodeShift = 11;
constexpr uint16_t kDnsOpcodeMask = 0x000F;  // after the shift
constexpr uint16_t kDnsRcodeMask = 0x000F;   // the low 4 bits of the rcode; the rest lives in OPT

inline uint16_t DnsRd16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t DnsRd32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

inline void DnsWr16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void DnsWr32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The opcode and the low rcode bits of a flags word.
inline int DnsOpcode(uint16_t flags)
{
    return flags >> kDnsOpcodeShift & kDnsOpcodeMask;
}

inline int DnsRcode(uint16_t flags)
{
    return flags & kDnsRcodeMask;
}

// ASCII letters only: names compare without regard to case (RFC 4343), every other byte as it is.
inline uint8_t DnsLower(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
}

// Two questions (or wire names) equal ignoring letter case. Label length bytes are at most 63, below the
// letters, so lowering leaves them as they are; type and class bytes compare as lowered on both sides alike.
inline bool DnsWireEqualNoCase(const uint8_t* a, int alen, const uint8_t* b, int blen)
{
    if (alen != blen) {
        return false;
    }
    for (int i = 0; i < alen; ++i) {
        if (DnsLower(a[i]) != DnsLower(b[i])) {
            return false;
        }
    }
    return true;
}
