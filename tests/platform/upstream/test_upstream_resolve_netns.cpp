// DNS-over-TLS client in a private network namespace: a server named in /etc/hosts works while resolv.conf
// points at 127.0.0.1, with no DNS question sent in clear text; an address change drops kept connections.
#include "common/dot_recording_client.h"
#include "common/dot_test_server.h"
#include "common/netns.h"
#include "platform/upstream/dns_tls_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Writes text to a new temp file; its path.
std::string tempFile(const char* text)
{
    char path[] = "/tmp/brellum-netns-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        return "";
    }
    size_t len = std::char_traits<char>::length(text);
    bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    close(fd);
    return ok ? path : "";
}

// A UDP socket on port 53 of every address of the namespace: what a resolver question would reach.
int listen53()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Cgot ask(const char* server, uint16_t port, const char* name)
{
    Crecording_client c;
    EXPECT_EQ(c.query(server, port, 7, name, 1), 0);
    EXPECT_TRUE(c.wait());
    return c.got().empty() ? Cgot() : c.first();
}

// First in this program, before the DoT client's threads exist: its own mount namespace, with /etc/hosts and
// /etc/resolv.conf replaced as a machine set up to use this program has them.
TEST(DotNames, AServerNamedInTheHostsFileWorksWhileTheResolverIsUsAndNoQuestionLeavesInClear)
{
    BRELLUM_REQUIRE_NETNS();
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "cannot make a private mount namespace";
    }
    std::string hosts = tempFile("127.0.0.1 localhost\n127.0.0.1 dot.test\n");
    std::string resolv = tempFile("nameserver 127.0.0.1\nnameserver ::1\n");
    ASSERT_FALSE(hosts.empty());
    ASSERT_FALSE(resolv.empty());
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    int udp = listen53();
    ASSERT_GE(udp, 0);

    Cdot_test_server::Options o;
    o.cert = DOT_CERT_NAMED;
    Cdot_test_server srv(o);
    ASSERT_EQ(srv.start(), 0);
    Cgot g = ask("dot.test", srv.port(), "hosts.test");
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(srv.lastSni(), "dot.test");
    g = ask("nowhere.test", srv.port(), "hosts.test");  // in no hosts file: fails, and asks nobody
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.reason, DOT_FAIL_CONNECT);

    pollfd p{udp, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "a question reached port 53";
    close(udp);
    umount("/etc/resolv.conf");
    umount("/etc/hosts");
    unlink(hosts.c_str());
    unlink(resolv.c_str());
}

TEST(DotNetwork, AnAddressChangeDropsTheKeptConnections)
{
    BRELLUM_REQUIRE_NETNS();
    Cdot_test_server srv;
    ASSERT_EQ(srv.start(), 0);
    ASSERT_TRUE(ask("127.0.0.1", srv.port(), "kept.test").ok);
    ASSERT_TRUE(ask("127.0.0.1", srv.port(), "kept2.test").ok);
    EXPECT_EQ(srv.openConnections(), 1);
    EXPECT_EQ(srv.handshakes(), 1u);
    ASSERT_EQ(system("ip addr add 192.0.2.53/32 dev lo"), 0);
    for (int i = 0; i < 400 && srv.openConnections() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(srv.openConnections(), 0);
    ASSERT_TRUE(ask("127.0.0.1", srv.port(), "after.test").ok);
    EXPECT_EQ(srv.handshakes(), 2u);
    EXPECT_EQ(srv.resumed(), 1u);
    // The same address announced again (as lifetime renewals do) is no change.
    ASSERT_EQ(system("ip addr change 192.0.2.53/32 dev lo"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(srv.openConnections(), 1);
    ASSERT_EQ(system("ip addr del 192.0.2.53/32 dev lo"), 0);
}

}  // namespace
