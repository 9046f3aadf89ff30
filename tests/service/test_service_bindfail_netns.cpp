// The service started while port 53 is taken: the bind-failure line, the data line, and no running line.
#include "service/main.h"
#include "service/vesk_app.h"
#include "service/vesk_task.h"
#include "service/vesk_udp_server.h"

#include "common/netns.h"
#include "db/db.h"
#include "netns_svc_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TEST(ServiceBindFailure, PortTakenGivesTheFailureLineAndNoRunningLine)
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
    Cvesk_udp_server* listener = veskApp->getTask()->getListener();
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->isWorking(), 0);
    EXPECT_EQ(listener->join(), 0);  // with nothing bound the listener's thread has nothing to do and ends
    close(fd);
}
