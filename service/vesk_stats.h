// What the service has done since start, for the main window's status bar: counters bumped where each answer (or
// the lack of one) is decided, and the listener's state. Any thread bumps, the GUI thread reads once a second;
// relaxed atomics, since each figure stands alone and a reading a moment old is fine.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>

// How the listener's bind of the DNS port went.
enum Evesk_listen_state : int
{
    LISTEN_NOT_STARTED = 0,
    LISTEN_OK = 1,
    LISTEN_IN_USE = 2,       // EADDRINUSE: another program holds the port
    LISTEN_NOT_ALLOWED = 3,  // EACCES: no right to bind a port below 1024
    LISTEN_FAILED = 4,       // any other cause (listenErrno says which)
};

struct Cvesk_stats
{
    std::atomic<uint64_t> queries{0};    // questions taken from clients
    std::atomic<uint64_t> local{0};      // answered from the local host table
    std::atomic<uint64_t> cached{0};     // answered from a cache (parsed or raw)
    std::atomic<uint64_t> upstream{0};   // answered with a DoT server's answer
    std::atomic<uint64_t> rule{0};       // answered with the answer of a forwarding rule's server
    std::atomic<uint64_t> servfail{0};   // answered with SERVFAIL
    std::atomic<uint64_t> stale{0};      // answered with a lapsed answer, the upstream being unable to answer
    std::atomic<uint64_t> refreshed{0};  // cached rows asked again before they lapsed, and answered
    std::atomic<uint64_t> dropped{0};    // left without an answer
    std::atomic<int> listenState{LISTEN_NOT_STARTED};
    std::atomic<int> listenErrno{0};
    std::atomic<int> listenPort{0};
    std::atomic<bool> listenIPv6{false};  // ::1 bound as well as 127.0.0.1
    std::atomic<uint64_t> checkSeen{0};   // token of the last check question that reached the listener (0: none)
};

// The main window's proof that the system's resolver asks this service: it looks up a name of
// VESK_CHECK_TOKEN_DIGITS hexadecimal digits (a random token, never 0) below VESK_CHECK_DOMAIN through the
// system's resolver, and the listener notes the token in checkSeen before it answers NXDOMAIN.
constexpr char VESK_CHECK_DOMAIN[] = "brellum-check.invalid";
// The same question below this name, for a resolver in between that answers invalid names itself and never passes
// them on (systemd-resolved does): it passes this one on, and the listener answers every name below it NXDOMAIN
// itself too, so neither ever leaves the computer through Brellum.
constexpr char VESK_CHECK_DOMAIN_FORWARDED[] = "brellum-check.home.arpa";
constexpr int VESK_CHECK_TOKEN_DIGITS = 16;

inline Cvesk_stats veskStats;

inline void veskCount(std::atomic<uint64_t>& counter)
{
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Notes how the bind of port went: err is the bind's errno (0 when it worked).
inline void veskNoteListen(uint16_t port, int err, bool ipv6)
{
    int state = err == 0            ? LISTEN_OK
                : err == EADDRINUSE ? LISTEN_IN_USE
                : err == EACCES     ? LISTEN_NOT_ALLOWED
                                    : LISTEN_FAILED;
    veskStats.listenPort.store(port, std::memory_order_relaxed);
    veskStats.listenErrno.store(err, std::memory_order_relaxed);
    veskStats.listenIPv6.store(ipv6, std::memory_order_relaxed);
    veskStats.listenState.store(state, std::memory_order_release);
}
