// Sign-in mode: its state and clock, the network's own servers, and dropping the answers learnt in it.
#include "vesk_signin.h"

#include "db/db.h"
#include "db/db_query.h"
#include "log/log.h"
#include "platform/base/kov_str.h"
#include "platform/base/kov_sync.h"

#include <arpa/inet.h>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>

namespace {

Ckov_mutex& signinMtx()
{
    static Ckov_mutex mtx;  // guards the state of the one Cvesk_signin
    return mtx;
}

// The canonical text of an IP address that may be asked as the network's server, or "" (not an address,
// loopback, unspecified).
std::string usableServer(const std::string& text)
{
    in_addr v4{};
    in6_addr v6{};
    char out[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const uint32_t a = ntohl(v4.s_addr);
        if ((a >> 24) == 127 || a == 0) {
            return "";  // this program, or another stub on this computer
        }
        inet_ntop(AF_INET, &v4, out, sizeof(out));
        return out;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_V4MAPPED(&v6)) {
            return "";
        }
        inet_ntop(AF_INET6, &v6, out, sizeof(out));
        return out;
    }
    return "";
}

std::string readSmallFile(const char* path)
{
    std::ifstream in(path);
    std::string text;
    char buf[4096];
    while (in && text.size() < 65536) {  // a resolv.conf is a few lines: a huge file is not one
        in.read(buf, sizeof(buf));
        text.append(buf, static_cast<size_t>(in.gcount()));
    }
    return text;
}

}  // namespace

int Cvesk_signin::state()
{
    bool dropped = false;
    Ckov_mutex& mtx = signinMtx();
    mtx.Take();  // the state
    if (m_state == SIGNIN_ON && appDuration() >= m_endsAt) {
        endLocked("its 5 minutes are up", &dropped);
    }
    const int s = m_state;
    mtx.Give();
    return s;
}

int Cvesk_signin::secondsLeft()
{
    if (state() != SIGNIN_ON) {
        return 0;
    }
    Ckov_mutex& mtx = signinMtx();
    mtx.Take();  // the state
    const int64_t left = m_endsAt - appDuration();
    mtx.Give();
    return left > 0 ? static_cast<int>(left) : 0;
}

void Cvesk_signin::noteConnectivity(int connectivity)
{
    bool dropped = false;
    Ckov_mutex& mtx = signinMtx();
    mtx.Take();  // the state
    if (connectivity == VESK_NM_CONNECTIVITY_FULL) {
        endLocked("the network is fully connected", &dropped);
        m_state = SIGNIN_OFF;
    } else if (connectivity == VESK_NM_CONNECTIVITY_PORTAL && m_state == SIGNIN_OFF) {
        m_state = SIGNIN_WANTED;
        outputLog("This network wants you to sign in (NetworkManager sees a sign-in page).");
    }
    mtx.Give();
}

void Cvesk_signin::noteOwnSymptom()
{
    Ckov_mutex& mtx = signinMtx();
    mtx.Take();  // the state
    if (m_state == SIGNIN_OFF) {
        m_state = SIGNIN_WANTED;
        outputLog("This network wants you to sign in (a link is up and every DoT server fails).");
    }
    mtx.Give();
}

void Cvesk_signin::noteDotAnswered()
{
    if (!on() && m_state == SIGNIN_OFF) {  // the common case, without the lock; a stale read only delays it
        return;
    }
    bool dropped = false;
    Ckov_mutex& mtx = signinMtx();
    mtx.Take();  // the state
    endLocked("a DoT server answers again", &dropped);
    m_state = SIGNIN_OFF;
    mtx.Give();
}

int Cvesk_signin::start(const std::vector<std::string>& servers)
{
    std::vector<std::string> usable;
    for (const std::string& s : servers) {
        std::string u = usableServer(s);
        if (!u.empty() && usable.size() < static_cast<size_t>(VESK_SIGNIN_MAX_SERVERS)) {
            usable.push_back(u);
        }
    }
    if (usable.empty()) {
        outputLog("sign-in mode not started: the network's own DNS server is not known.");
        return 1;
    }
    std::string list;
    for (const std::string& u : usable) {
        list += (list.empty() ? "" : ", ") + u;
    }
    Ckov_mutex& mtx = signinMtx();
    mtx.Take();  // the state
    m_servers = usable;
    m_state = SIGNIN_ON;
    m_endsAt = appDuration() + VESK_SIGNIN_SECONDS;
    m_lastProbe = appDuration();
    m_on.store(true, std::memory_order_release);
    mtx.Give();
    outputLog("sign-in mode on for 5 minutes: questions go in plain DNS to the network's own DNS (%s).", list.c_str());
    return 0;
}

void Cvesk_signin::end(const char* why)
{
    bool dropped = false;
    Ckov_mutex& mtx = signinMtx();
    mtx.Take();  // the state
    endLocked(why, &dropped);
    mtx.Give();
}

// Under the lock. The drops are two statements on cacheDB, which take its own lock only.
void Cvesk_signin::endLocked(const char* why, bool* dropped)
{
    if (m_state != SIGNIN_ON) {
        return;
    }
    m_on.store(false, std::memory_order_release);
    m_state = SIGNIN_OFF;
    m_servers.clear();
    cache_answers_drop_keyed(VESK_KEY_SIGNIN);
    *dropped = true;
    outputLog("sign-in mode ended (%s): the answers learnt in it are dropped.", why);
}

bool Cvesk_signin::candidates(Cdot_candidates* out)
{
    out->count = 0;
    Ckov_mutex& mtx = signinMtx();
    mtx.Take();  // the state
    if (m_state == SIGNIN_ON) {
        for (const std::string& s : m_servers) {
            if (out->count >= DOT_MAX_CANDIDATES) {
                break;
            }
            const int n = out->count;
            KovCopyStr(out->server[n], s.c_str(), DNS_SERVER_SIZE - 1);
            out->port[n] = 53;
            out->transport[n] = UPSTREAM_PLAIN;
            // Their health is told under this text, so it is never taken for a DoT server's.
            Ckov_tmp_str_proxy given(out->given[n], UPSTREAM_GIVEN_SIZE);
            given.append("%s (sign-in)", s.c_str());
            out->count = n + 1;
        }
    }
    mtx.Give();
    return out->count > 0;
}

std::vector<std::string> Cvesk_signin::servers()
{
    Ckov_mutex& mtx = signinMtx();
    mtx.Take();  // the state
    std::vector<std::string> copy = m_servers;
    mtx.Give();
    return copy;
}

bool Cvesk_signin::probeDue()
{
    Ckov_mutex& mtx = signinMtx();
    mtx.Take();  // the state
    bool due = false;
    const int64_t now = appDuration();
    if (m_state == SIGNIN_ON && now - m_lastProbe >= VESK_SIGNIN_PROBE_SECONDS) {
        m_lastProbe = now;
        due = true;
    }
    mtx.Give();
    return due;
}

void Cvesk_signin::reset()
{
    Ckov_mutex& mtx = signinMtx();
    mtx.Take();  // the state
    m_on.store(false, std::memory_order_release);
    m_state = SIGNIN_OFF;
    m_servers.clear();
    mtx.Give();
}

Cvesk_signin& veskSignin()
{
    static Cvesk_signin signin;  // plain data: nothing to undo at exit
    return signin;
}

std::vector<std::string> veskResolvConfServers(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line) && out.size() < static_cast<size_t>(VESK_SIGNIN_MAX_SERVERS)) {
        std::istringstream words(line);
        std::string key;
        std::string addr;
        if (!(words >> key >> addr) || key != "nameserver") {
            continue;  // comments, search and options lines
        }
        std::string u = usableServer(addr);
        bool known = false;
        for (const std::string& o : out) {
            known = known || o == u;
        }
        if (!u.empty() && !known) {
            out.push_back(u);
        }
    }
    return out;
}

std::vector<std::string> veskNetworkServersFromFiles()
{
    static const char* const files[] = {
        "/run/NetworkManager/no-stub-resolv.conf",  // NetworkManager's own list, whatever stub the system uses
        "/run/systemd/resolve/resolv.conf",         // systemd-resolved's upstream servers (from DHCP)
        "/run/dhcpcd/resolv.conf",                  // dhcpcd
        "/etc/resolv.conf",                         // dhclient writes here; a loopback stub is left out
    };
    for (const char* f : files) {
        std::vector<std::string> found = veskResolvConfServers(readSmallFile(f));
        if (!found.empty()) {
            return found;
        }
    }
    return {};
}

bool veskLinkUp()
{
    DIR* dir = opendir("/sys/class/net");
    if (dir == nullptr) {
        return false;
    }
    bool up = false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || std::strcmp(e->d_name, "lo") == 0) {
            continue;
        }
        std::string state = readSmallFile(("/sys/class/net/" + std::string(e->d_name) + "/operstate").c_str());
        up = up || state.compare(0, 2, "up") == 0;
    }
    closedir(dir);
    return up;
}
