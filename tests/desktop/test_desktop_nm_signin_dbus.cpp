// The sign-in reader against a mocked NetworkManager (python3-dbusmock's template, SetConnectivity) on a private
// bus of the test's own, never the machine's: a sign-in page offers the mode within a second, nothing is on until
// the click, the click takes the network's own servers (not the VPN's), and full connectivity ends the mode and
// drops its answers.
#include "desktop/desktop_nm_signin.h"

#include "common/test_dbs.h"
#include "common/test_home.h"
#include "db/db_dot_result.h"
#include "desktop/desktop_nm_dns.h"
#include "desktop/nm_mock_bus.h"
#include "service/vesk_signin.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kWithinMs = 1000;

// Sets the mock's Connectivity through the template's own method (it signals PropertiesChanged).
bool setConnectivity(int value)
{
    const std::string code = "import dbus; o = dbus.SystemBus().get_object('org.freedesktop.NetworkManager', "
                             "'/org/freedesktop/NetworkManager'); o.SetConnectivity(dbus.UInt32(" +
                             std::to_string(value) + "), dbus_interface='org.freedesktop.DBus.Mock')";
    return nm_mock::run({nm_mock::python(), "-c", code}) == 0;
}

TEST(NmSigninDbus, PortalOffersTheModeTheClickTakesTheNetworksServersFullEndsIt)
{
    static int argc = 1;
    static char name[] = "test_desktop_nm_signin_dbus";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    if (!nm_mock::available()) {
        GTEST_SKIP() << "python3-dbusmock is not installed (tools/deps.sh installs it)";
    }
    test_make_home();
    ASSERT_EQ(test_dbs_open(), 0);
    veskSignin().reset();
    auto mock = std::make_unique<nm_mock::Cbus>();
    ASSERT_TRUE(mock->startBus()) << "dbus-daemon did not start";
    ASSERT_TRUE(mock->startMock()) << "the mock did not come up";
    ASSERT_TRUE(mock->setConfiguration(R"([{"nameservers": ["10.8.0.1"], "domains": ["corp.example"],
        "interface": "tun0", "priority": 50, "vpn": true},
        {"nameservers": ["127.0.0.53", "10.9.0.1"], "interface": "wlan0", "priority": 100}])"));
    auto dns = std::make_unique<Cdesktop_nm_dns>(mock->connection(), nullptr);
    dns->start();
    auto reader = std::make_unique<Cdesktop_nm_connectivity>(mock->connection(), nullptr);
    reader->start();
    ASSERT_TRUE(nm_mock::waitFor(nm_mock::kStartMs, [&] { return reader->present() && dns->present(); }));
    ASSERT_TRUE(nm_mock::waitFor(kWithinMs, [] { return DesktopNetworkServers().size() == 1; }));
    EXPECT_EQ(DesktopNetworkServers(), (std::vector<std::string>{"10.9.0.1"}));  // neither the VPN's nor a stub
    EXPECT_EQ(veskSignin().state(), SIGNIN_OFF);                                 // the template starts fully connected

    ASSERT_TRUE(setConnectivity(VESK_NM_CONNECTIVITY_PORTAL));
    EXPECT_TRUE(nm_mock::waitFor(kWithinMs, [] { return veskSignin().state() == SIGNIN_WANTED; }));
    EXPECT_FALSE(veskSignin().on());  // offered only

    ASSERT_EQ(veskSignin().start(DesktopNetworkServers()), 0);  // what the button does
    EXPECT_EQ(veskSignin().servers(), (std::vector<std::string>{"10.9.0.1"}));
    ASSERT_EQ(cache_dot_result_set("login.portal.test", 1 | VESK_KEY_SIGNIN, 0, "10.9.0.80", 300), 0);

    ASSERT_TRUE(setConnectivity(VESK_NM_CONNECTIVITY_FULL));
    EXPECT_TRUE(nm_mock::waitFor(kWithinMs, [] { return veskSignin().state() == SIGNIN_OFF; }));
    EXPECT_EQ(test_db_rows(cacheDB, "select count(*) from tbl_dot_result", 1), (std::vector<std::string>{"0"}));

    reader.reset();
    dns.reset();
    mock.reset();
    veskSignin().reset();
    test_dbs_close();
}

}  // namespace
