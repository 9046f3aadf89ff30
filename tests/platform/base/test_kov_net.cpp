// Socket addresses: the text form made from a received address.
#include "platform/base/kov_net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>

namespace {

TEST(KovUaddr, TextOfAReceivedAddressIsTheCLibrarysForm)
{
    // IPv4: each byte at the widths where a digit is dropped or added, and the extremes. IPv6: one address after
    // another and back, so each gets its own text and not the one made before it.
    const char* cases[] = {"127.0.0.1",           "0.0.0.0", "255.255.255.255", "9.10.99.100", "1.200.20.2",
                           "10.0.5.250",          "::1",     "fe80::1:2",       "::1",         "2001:db8::ffff:1.2.3.4",
                           "2001:db8:0:1:1:1:1:1"};
    for (const char* ip : cases) {
        SCOPED_TRACE(ip);
        sockaddr_storage ss{};
        socklen_t len = 0;
        void* bytes = nullptr;
        auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        const int family = inet_pton(AF_INET, ip, &in4->sin_addr) == 1 ? AF_INET : AF_INET6;
        if (family == AF_INET) {
            in4->sin_family = AF_INET;
            in4->sin_port = htons(5300);
            len = sizeof(*in4);
            bytes = &in4->sin_addr;
        } else {
            ASSERT_EQ(inet_pton(AF_INET6, ip, &in6->sin6_addr), 1);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(5300);
            len = sizeof(*in6);
            bytes = &in6->sin6_addr;
        }
        char want[INET6_ADDRSTRLEN] = {};  // the C library's text, the form the log and the window have shown
        ASSERT_NE(inet_ntop(family, bytes, want, sizeof(want)), nullptr);
        Ckov_uaddr a;
        a.set(reinterpret_cast<const sockaddr*>(&ss), len);
        EXPECT_STREQ(a.getAddrStr(), want);
        EXPECT_EQ(a.getPort(), 5300);
    }
}

}  // namespace
