// The NetworkManager reader against a mocked NetworkManager (python3-dbusmock's template plus a DnsManager object)
// on a private bus of the test's own, never the machine's: a VPN's domain is routed within a second of appearing
// and stops being routed within a second of going, and without NetworkManager or a bus the log says so once.
#include "desktop/desktop_nm_dns.h"

#include "common/test_dbs.h"
#include "common/test_home.h"
#include "db/db_rule.h"
#include "desktop/nm_mock_bus.h"
#include "log/log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kRouteWithinMs = 1000;  // the promise to the user: a connection's rules follow it within a second
using nm_mock::kStartMs;
using nm_mock::waitFor;

class Clines : public Cvesk_log_view
{
public:
    void displayLogInfo(const char* text) override
    {
        std::lock_guard<std::mutex> lock(m_mtx);  // guards m_lines (the daemon's drain runs on this thread here)
        m_lines.push_back(text);
    }
    int count(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(m_mtx);  // guards m_lines
        int n = 0;
        for (const std::string& l : m_lines) {
            n += l.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    std::mutex m_mtx;
    std::vector<std::string> m_lines;
};

std::string routed(const char* name)
{
    Cdb_rule_match m = {};
    if (cache_rule_match(name, &m) != 0) {
        return "";
    }
    return std::string(m.servers[0]) + " " + m.label;
}

std::vector<std::string> droppedDomains;
void onDrop(const char* domain)
{
    droppedDomains.push_back(domain);
}

class NmDbus : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "test_desktop_nm_dbus";
        static char* argv[] = {name, nullptr};
        app = new QCoreApplication(argc, argv);
        test_make_home();
    }
    static void TearDownTestSuite()
    {
        delete app;
        app = nullptr;
    }

    void SetUp() override
    {
        if (!nm_mock::available()) {
            GTEST_SKIP() << "python3-dbusmock is not installed (tools/deps.sh installs it)";
        }
        ASSERT_EQ(test_dbs_open(), 0);
        droppedDomains.clear();
        cache_rule_set_drop_hook(onDrop);
        setLogView(&lines);
        mock = std::make_unique<nm_mock::Cbus>();
        ASSERT_TRUE(mock->startBus()) << "dbus-daemon did not start";
    }

    void TearDown() override
    {
        reader.reset();
        mock.reset();
        cache_rule_set_drop_hook(nullptr);
        daemon.checkLogs();
        setLogView(nullptr);
        test_dbs_close();
    }

    void startMock() { ASSERT_TRUE(mock->startMock()) << "the mock did not come up"; }
    void startReader()
    {
        reader = std::make_unique<Cdesktop_nm_dns>(mock->connection(), nullptr);
        reader->start();
    }
    // Sets the mock's Configuration; the elapsed time starts when the change is on the bus.
    void setConfiguration(const char* json)
    {
        ASSERT_TRUE(mock->setConfiguration(json));
        since.start();
    }

    static QCoreApplication* app;
    Clines lines;
    Cvesk_deamon daemon{nullptr};  // never started: drained by the test
    std::unique_ptr<nm_mock::Cbus> mock;
    std::unique_ptr<Cdesktop_nm_dns> reader;
    QElapsedTimer since;
};

QCoreApplication* NmDbus::app = nullptr;

const char* const kVpn =
    R"([{"nameservers": ["10.8.0.1"], "domains": ["corp.example"], "interface": "tun0", "priority": 50, "vpn": true},
        {"nameservers": ["192.168.1.1"], "domains": ["lan", "example.com"], "interface": "wlan0", "priority": 100}])";

TEST_F(NmDbus, AVpnsDomainIsRoutedWhileItIsThereAndNoLonger)
{
    startMock();
    startReader();
    ASSERT_TRUE(waitFor(kStartMs, [&] { return reader->present(); }));
    EXPECT_EQ(routed("wiki.corp.example"), "");
    ASSERT_EQ(db_rule_set("mine.example", "10.1.1.1", ""), 0);  // the user's own rule, through it all

    setConfiguration(kVpn);
    EXPECT_TRUE(waitFor(kRouteWithinMs, [] { return routed("wiki.corp.example") == "10.8.0.1 VPN tun0"; }))
        << since.elapsed() << " ms";
    EXPECT_EQ(routed("printer.lan"), "192.168.1.1 network wlan0");
    EXPECT_EQ(routed("www.example.com"), "");  // a local network's public search domain stays with DoT
    EXPECT_EQ(routed("a.mine.example"), "10.1.1.1 ");

    // The user turns the local network's own rules off: the VPN's stay.
    ASSERT_EQ(DesktopSetNetworkRulesOn(false), 0);
    reader->reapply();
    EXPECT_EQ(routed("printer.lan"), "");
    EXPECT_EQ(routed("wiki.corp.example"), "10.8.0.1 VPN tun0");
    ASSERT_EQ(DesktopSetNetworkRulesOn(true), 0);
    reader->reapply();
    EXPECT_EQ(routed("printer.lan"), "192.168.1.1 network wlan0");

    droppedDomains.clear();
    setConfiguration("[]");
    EXPECT_TRUE(waitFor(kRouteWithinMs, [] { return routed("wiki.corp.example").empty(); }))
        << since.elapsed() << " ms";
    EXPECT_EQ(routed("printer.lan"), "");
    EXPECT_EQ(routed("a.mine.example"), "10.1.1.1 ");
    // Answers the VPN's server gave must not outlive its rule.
    EXPECT_NE(std::find(droppedDomains.begin(), droppedDomains.end(), "corp.example"), droppedDomains.end());
    daemon.checkLogs();
    EXPECT_EQ(lines.count("'corp.example' (VPN tun0) now go"), 1);
    EXPECT_EQ(lines.count("'corp.example' (VPN tun0) no longer"), 1);
}

TEST_F(NmDbus, NetworkManagerLeavingTakesItsRulesAlong)
{
    startMock();
    startReader();
    ASSERT_TRUE(waitFor(kStartMs, [&] { return reader->present(); }));
    setConfiguration(kVpn);
    ASSERT_TRUE(waitFor(kRouteWithinMs, [] { return !routed("wiki.corp.example").empty(); }));
    mock->stopMock();
    since.start();
    EXPECT_TRUE(waitFor(kRouteWithinMs, [] { return routed("wiki.corp.example").empty(); }))
        << since.elapsed() << " ms";
    EXPECT_FALSE(reader->present());
}

TEST_F(NmDbus, WithoutNetworkManagerOrABusItSaysSoOnceAndTheUsersRulesWork)
{
    ASSERT_EQ(db_rule_set("corp.example", "10.1.1.1", ""), 0);
    startReader();  // a bus, but no NetworkManager on it
    ASSERT_TRUE(waitFor(kStartMs, [&] {
        daemon.checkLogs();
        return lines.count("NetworkManager is not running") == 1;
    }));
    Cdesktop_nm_dns second(mock->connection(), nullptr);
    second.start();
    QDBusConnection none = QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"), "nm-none");
    Cdesktop_nm_dns noBus(none, nullptr);
    noBus.start();
    noBus.start();
    waitFor(300, [] { return false; });  // time for a second line, were one to come
    daemon.checkLogs();
    EXPECT_EQ(lines.count("NetworkManager is not running"), 1);
    EXPECT_EQ(lines.count("NetworkManager: no system bus"), 1);
    EXPECT_EQ(routed("wiki.corp.example"), "10.1.1.1 ");
    QDBusConnection::disconnectFromBus("nm-none");
}

TEST_F(NmDbus, ANetworkManagerWithoutTheDnsObjectIsNotTakenForAbsent)
{
    ASSERT_TRUE(mock->startMock(false));
    startReader();
    ASSERT_TRUE(waitFor(kStartMs, [&] {
        daemon.checkLogs();
        return lines.count("NetworkManager: /org/freedesktop/NetworkManager/DnsManager cannot be read") == 1;
    }));
    EXPECT_FALSE(reader->present());
    EXPECT_EQ(lines.count("NetworkManager is not running"), 0);
}

}  // namespace
