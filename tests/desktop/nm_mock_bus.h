// A private D-Bus bus of the test's own with a mocked NetworkManager on it (python3-dbusmock's template plus the
// DnsManager object that nm_dns_mock.py adds and sets), never the machine's bus. Processes are run without a
// shell and die with the test, so a crashed test leaves no bus or mock behind (nor a pipe held open).
#pragma once

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QString>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nm_mock {

inline const char* python()
{
    return "/usr/bin/python3";
}
constexpr int kStartMs = 10000;  // bounds on starting the bus and the mock

// Runs argv with stdout into *out when out is given, else into /dev/null; the child's pid, or -1.
inline pid_t spawn(const std::vector<std::string>& args, int* out)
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
inline int run(const std::vector<std::string>& args)
{
    const pid_t pid = spawn(args, nullptr);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void stop(pid_t* pid)
{
    if (*pid > 0) {
        kill(*pid, SIGTERM);
        waitpid(*pid, nullptr, 0);
        *pid = -1;
    }
}

// Turns the event loop until ready() or ms have passed; true when ready() did.
inline bool waitFor(int ms, const std::function<bool()>& ready)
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

inline bool available()
{
    return access(python(), X_OK) == 0 && run({python(), "-c", "import dbusmock"}) == 0;
}

class Cbus
{
public:
    Cbus() = default;
    Cbus(const Cbus&) = delete;
    Cbus& operator=(const Cbus&) = delete;
    ~Cbus()
    {
        stopMock();
        m_conn.reset();
        QDBusConnection::disconnectFromBus(kConnName);
        stop(&m_busPid);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // The bus up, DBUS_SYSTEM_BUS_ADDRESS pointed at it (for the mock and its helper), and a connection to it.
    bool startBus()
    {
        int fd = -1;
        m_busPid = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, &fd);
        if (m_busPid < 0) {
            return false;
        }
        std::string addr;
        char c = 0;
        while (read(fd, &c, 1) == 1 && c != '\n') {
            addr += c;
        }
        close(fd);
        if (addr.empty()) {
            return false;
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", addr.c_str(), 1);
        m_conn =
            std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QString::fromStdString(addr), kConnName));
        return m_conn->isConnected();
    }
    // NetworkManager's template on the bus, with the DnsManager object added (its Configuration empty) unless
    // withDns is false (a NetworkManager too old to have it).
    bool startMock(bool withDns = true)
    {
        m_mockPid = spawn({python(), "-m", "dbusmock", "--template", "networkmanager"}, nullptr);
        if (m_mockPid < 0) {
            return false;
        }
        const bool up = waitFor(kStartMs, [&] {
            return m_conn->interface()->isServiceRegistered("org.freedesktop.NetworkManager").value();
        });
        return up && (!withDns || run({python(), helper(), "add"}) == 0);
    }
    void stopMock() { stop(&m_mockPid); }
    // Sets the mock's Configuration to the entries of json and signals the change; true when it is on the bus.
    bool setConfiguration(const char* json) { return run({python(), helper(), "set", json}) == 0; }
    QDBusConnection& connection() { return *m_conn; }

private:
    static constexpr const char* kConnName = "nm-mock";
    static std::string helper() { return std::string(BRELLUM_TEST_DIR) + "/desktop/nm_dns_mock.py"; }

    pid_t m_busPid = -1;
    pid_t m_mockPid = -1;
    std::unique_ptr<QDBusConnection> m_conn;
};

}  // namespace nm_mock
