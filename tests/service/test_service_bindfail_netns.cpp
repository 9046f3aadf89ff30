// The service started while port 53 is taken: the bind-failure line, the data line, and no running line; once the
// port is free, a retry binds it and says so once.
#include "service/main.h"
#include "service/vesk_app.h"
#include "service/vesk_task.h"
#include "service/vesk_udp_server.h"

#include "common/netns.h"
#include "db/db.h"
#include "db/db_host.h"
#include "netns_svc_util.h"
#include "service/vesk_stats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

TEST(ServiceBindFailure, PortTakenGivesTheFailureLineThenBindsOnceFree)
{
    BRELLUM_REQUIRE_NETNS();
    std::string home = test_make_home();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);

    init_db();
    startDNSApp();
    ASSERT_NE(veskApp, nullptr);
    ASSERT_TRUE(veskApp->waitAfterRun(10000));
    ASSERT_TRUE(svc_wait_log(home, "All data are stored in"));
    std::string text = test_read_file(svc_log_path(home));
    size_t fail = text.find(" | Fail to bind local port, maybe the port 53 is used by another application or you "
                            "need right to run it.\r\n");
    size_t stored = text.find(" | All data are stored in '" + home + "/.brellum/'.\r\n");
    ASSERT_NE(fail, std::string::npos) << text;
    ASSERT_NE(stored, std::string::npos) << text;
    EXPECT_LT(fail, stored);
    EXPECT_EQ(text.find("Local DNS server is running"), std::string::npos);
    EXPECT_EQ(veskStats.listenState.load(), LISTEN_IN_USE);
    EXPECT_TRUE(svc_dig("a.test", "A").empty());

    // Once the port is free the next retry (every 10 s) binds it, says so once, and questions are answered.
    close(fd);
    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(svc_wait_until([] { return veskStats.listenState.load() == LISTEN_OK; }, 15000));
    EXPECT_LE(std::chrono::steady_clock::now() - freed, std::chrono::seconds(12));
    ASSERT_TRUE(svc_wait_log(home, "Port 53 is free now"));
    ASSERT_EQ(db_host_set("back.test", "192.0.2.7", ""), 0);
    const std::vector<Csvc_dig_rr> rr = svc_dig("back.test", "A");
    ASSERT_EQ(rr.size(), 1u);
    EXPECT_EQ(rr[0].data, "192.0.2.7");
    text = test_read_file(svc_log_path(home));
    EXPECT_EQ(text.find("Port 53 is free now"), text.rfind("Port 53 is free now"));
}
