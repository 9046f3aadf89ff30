// Sign-in mode. A hotel, train or airport network lets nothing out until the user signs in on its web page, and
// that page's name is answered only by the network's own DNS server, so every DoT server fails. On the user's
// click, and only then, for at most VESK_SIGNIN_SECONDS, questions that no local host or rule answers go in plain
// DNS to the network's own servers; the mode ends when the network says it is fully connected, when a DoT server
// answers again, when the user ends it, or when its time is up, and every answer learnt in it is dropped from the
// caches then. Without the click nothing ever goes in clear.
//
// Answers learnt in the mode are cached and marked pending under keys of their own (VESK_KEY_SIGNIN), so they
// never answer a question outside the mode, never stand in as stale answers, and go with one statement.
//
// Threads: the GUI starts and ends the mode and reads it once a second; the desktop reader notes the network's
// connectivity (GUI thread); the task thread routes questions by it and runs the clock and the own-symptom check
// every 2 s; the DoT callback threads end it when a DoT server answers. One mutex guards the state; `on` is an
// atomic as well, so routing a question costs one load while the mode is off.
#pragma once

#include "platform/upstream/dns_tls_client.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

constexpr int VESK_KEY_SIGNIN = 0x80000;       // above VESK_KEY_RULE
constexpr int VESK_SIGNIN_SECONDS = 300;       // the longest the mode lasts
constexpr int VESK_SIGNIN_MAX_SERVERS = 4;     // the network's servers asked, in the order found
constexpr int VESK_SIGNIN_PROBE_SECONDS = 10;  // while on, a DoT server is asked this often whether it answers

enum Evesk_signin_state : int
{
    SIGNIN_OFF = 0,
    SIGNIN_WANTED = 1,  // the network wants a sign-in: the user is offered the mode
    SIGNIN_ON = 2,      // questions go in plain DNS to the network's servers
};

// NetworkManager's Connectivity values the mode listens to.
constexpr int VESK_NM_CONNECTIVITY_PORTAL = 2;
constexpr int VESK_NM_CONNECTIVITY_FULL = 4;

class Cvesk_signin
{
public:
    // The state now; a mode past its time ends here (on the caches' clock, appDuration).
    int state();
    // Whole seconds the mode has left; 0 when it is not on.
    int secondsLeft();
    // Any thread: true while the mode is on (one atomic load; the time bound is enforced by state()).
    bool on() const { return m_on.load(std::memory_order_acquire); }

    // NetworkManager's Connectivity: a portal offers the mode; full connectivity ends it.
    void noteConnectivity(int connectivity);
    // The program's own sign of a portal where NetworkManager says nothing: a link is up and every DoT server
    // fails for certain. Offers the mode.
    void noteOwnSymptom();
    // A DoT server answered: the mode ends, the offer goes.
    void noteDotAnswered();

    // The user's click: the mode starts with these servers (IP addresses; loopback ones and any past
    // VESK_SIGNIN_MAX_SERVERS are left out). 0 on, 1 no usable server (the mode stays off).
    int start(const std::vector<std::string>& servers);
    // Ends the mode (when on) with the reason for the log, and drops every answer learnt in it.
    void end(const char* why);

    // The engine's candidates for the mode's servers, plain DNS on port 53. false when the mode is off.
    bool candidates(Cdot_candidates* out);
    // The servers in use, for the window.
    std::vector<std::string> servers();
    // Task thread, every 2 s: true when a DoT server is due to be asked whether it answers again.
    bool probeDue();

    // Tests: back to off, nothing offered.
    void reset();

private:
    void endLocked(const char* why, bool* dropped);

    std::atomic<bool> m_on{false};
    std::atomic<int> m_state{
        SIGNIN_OFF};       // written under the lock (in the .cpp), read anywhere; the rest guarded by it
    int64_t m_endsAt = 0;  // appDuration second the mode ends
    int64_t m_lastProbe = 0;
    std::vector<std::string> m_servers;
};

// The one sign-in state of the program.
Cvesk_signin& veskSignin();

// The name servers of a resolv.conf text ("nameserver ADDR" lines), in order: IP addresses only, never
// 127.0.0.0/8 or ::1 (that is this program, or another stub), at most VESK_SIGNIN_MAX_SERVERS.
std::vector<std::string> veskResolvConfServers(const std::string& text);
// The network's own servers from the files that name them where NetworkManager is not asked: NetworkManager's
// no-stub-resolv.conf, then the DHCP clients' and systemd-resolved's lists, then /etc/resolv.conf.
std::vector<std::string> veskNetworkServersFromFiles();
// True when a link other than loopback is up (/sys/class/net/*/operstate).
bool veskLinkUp();
