// Sockets handed over by the program's launcher, which binds the privileged port and then executes the program
// without any capability: descriptors 3 and up, named by LISTEN_FDS and LISTEN_PID (the usual convention of
// socket-activated programs).
//
// Threads: KovAdoptListenFds runs on the main thread before any other thread exists; KovTakeListenFd may be
// called from any thread.
#pragma once

#include <cstdint>

// Descriptors adopted at most; the launcher hands over four.
constexpr int KOV_LISTEN_FDS_MAX = 8;

// When LISTEN_PID is this process, looks at the LISTEN_FDS descriptors from 3 on and keeps each one that is a
// UDP socket or a listening TCP socket bound to 127.0.0.1 or ::1 on a port (made non-blocking and close-on-exec);
// any other is left as it is. LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES leave the environment either way, so no
// child takes the descriptors for its own. Returns the number kept.
int KovAdoptListenFds();

// The kept socket of family (AF_INET, AF_INET6), kind (TCP when stream, else UDP) and port, now the caller's to
// own and close; -1 when none was handed over. Each is given out once.
int KovTakeListenFd(int family, bool stream, uint16_t port);
