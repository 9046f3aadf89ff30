// Socket addresses: the text form made from a received address.
#include "platform/base/kov_net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>

namespace {

// The text the C library makes of the same address, the form the log and the window have always shown.
std::string libc_text(int family, const void* addr)
{
    char text[INET6_ADDRSTRLEN] = {};
    return inet_ntop(family, addr, text, sizeof(text)) != nullptr ? text : "";
}

TEST(KovUaddr, TextOfAReceivedAddressIsTheCLibrarysForm)
{
    // Each byte at the widths where a digit is dropped or added, and the extremes.
    for (const char* ip : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "9.10.99.100", "1.200.20.2", "10.0.5.250"}) {
        SCOPED_TRACE(ip);
        sockaddr_in in4{};
        in4.sin_family = AF_INET;
        in4.sin_port = htons(5300);
        ASSERT_EQ(inet_pton(AF_INET, ip, &in4.sin_addr), 1);
        Ckov_uaddr a;
        a.set(reinterpret_cast<const sockaddr*>(&in4), sizeof(in4));
        EXPECT_STREQ(a.getAddrStr(), libc_text(AF_INET, &in4.sin_addr).c_str());
        EXPECT_EQ(a.getPort(), 5300);
    }
    // IPv6, one address after another and back: each gets its own text, not the one made before it.
    for (const char* ip : {"::1", "fe80::1:2", "::1", "2001:db8::ffff:1.2.3.4", "2001:db8:0:1:1:1:1:1"}) {
        SCOPED_TRACE(ip);
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(53);
        ASSERT_EQ(inet_pton(AF_INET6, ip, &in6.sin6_addr), 1);
        Ckov_uaddr a;
        a.set(reinterpret_cast<const sockaddr*>(&in6), sizeof(in6));
        EXPECT_STREQ(a.getAddrStr(), libc_text(AF_INET6, &in6.sin6_addr).c_str());
    }
}

}  // namespace
