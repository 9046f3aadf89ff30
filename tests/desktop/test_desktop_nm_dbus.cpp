// The NetworkManager reader against a mocked NetworkManager (python3-dbusmock's template plus a DnsManager object)
// on a private bus of the test's own, never the machine's: a VPN's domain is routed within a second of appearing
// and stops being routed within a second of going, and without NetworkManager or a bus the log says so once.
#include "desktop/desktop_nm_dns.h"

#include "common/test_dbs.h"
#include "common/test_home.h"
#include "db/db_rule.h"
#include "log/log.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* const kPython = "/usr/bin/python3";
constexpr int kRouteWithinMs = 1000;  // the promise to the user: a connection's rules follow it within a second
constexpr int kStartMs = 10000;       // bounds on starting the bus and the mock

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

// Runs argv (no shell) with stdout into *out when out is given, else into /dev/null; the child's pid, or -1. The
// child is killed when this process dies, so a crashed test leaves no bus or mock behind (nor a pipe held open).
pid_t spawn(const std::vector<std::string>& args, int* out)
{
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (out != nullptr && pipe(fds) != 0) {
        return -1;
    }
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out != nullptr ? fds[1] : devnull, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (devnull >= 0) {
        close(devnull);
    }
    if (out != nullptr) {
        close(fds[1]);
        *out = fds[0];
    }
    return pid;
}

// Runs argv to its end: its exit status, or -1.
int run(const std::vector<std::string>& args)
{
    const pid_t pid = spawn(args, nullptr);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t* pid)
{
    if (*pid > 0) {
        kill(*pid, SIGTERM);
        waitpid(*pid, nullptr, 0);
        *pid = -1;
    }
}

// Turns the event loop until ready() or ms have passed; true when ready() did.
bool waitFor(int ms, const std::function<bool()>& ready)
{
    QElapsedTimer t;
    t.start();
    while (!ready()) {
        if (t.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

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
        if (access(kPython, X_OK) != 0 || run({kPython, "-c", "import dbusmock"}) != 0) {
            GTEST_SKIP() << "python3-dbusmock is not installed (tools/deps.sh installs it)";
        }
        ASSERT_EQ(test_dbs_open(), 0);
        droppedDomains.clear();
        cache_rule_set_drop_hook(onDrop);
        setLogView(&lines);
        int fd = -1;
        busPid = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, &fd);
        ASSERT_GT(busPid, 0) << "dbus-daemon did not start";
        std::string addr;
        char c = 0;
        while (read(fd, &c, 1) == 1 && c != '\n') {
            addr += c;
        }
        close(fd);
        ASSERT_FALSE(addr.empty());
        busAddr = QString::fromStdString(addr);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", addr.c_str(), 1);  // for the mock and its helper; the reader is handed it
        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(busAddr, "nm-test"));
        ASSERT_TRUE(bus->isConnected());
    }

    void TearDown() override
    {
        reader.reset();
        stop(&mockPid);
        bus.reset();
        QDBusConnection::disconnectFromBus("nm-test");
        stop(&busPid);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        cache_rule_set_drop_hook(nullptr);
        daemon.checkLogs();
        setLogView(nullptr);
        test_dbs_close();
    }

    // NetworkManager's template on the private bus, with the DnsManager object added.
    void startMock()
    {
        mockPid = spawn({kPython, "-m", "dbusmock", "--template", "networkmanager"}, nullptr);
        ASSERT_GT(mockPid, 0);
        ASSERT_TRUE(waitFor(kStartMs, [&] {
            return bus->interface()->isServiceRegistered(Cdesktop_nm_object::kService).value();
        })) << "the mock did not come up";
        ASSERT_EQ(run({kPython, helper(), "add"}), 0);
    }
    void startReader()
    {
        reader = std::make_unique<Cdesktop_nm_dns>(*bus, nullptr);
        reader->start();
    }
    static std::string helper() { return std::string(BRELLUM_TEST_DIR) + "/desktop/nm_dns_mock.py"; }
    // Sets the mock's Configuration; the elapsed time starts when the change is on the bus.
    void setConfiguration(const char* json)
    {
        ASSERT_EQ(run({kPython, helper(), "set", json}), 0);
        since.start();
    }

    static QCoreApplication* app;
    Clines lines;
    Cvesk_deamon daemon{nullptr};  // never started: drained by the test
    pid_t busPid = -1;
    pid_t mockPid = -1;
    QString busAddr;
    std::unique_ptr<QDBusConnection> bus;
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
    stop(&mockPid);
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
    Cdesktop_nm_dns second(*bus, nullptr);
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

}  // namespace
