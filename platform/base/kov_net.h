// Socket addresses, loopback sockets and the UDP server base thread.
#pragma once

#include "kov_obj.h"

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// An IPv4 or IPv6 socket address with its text form; trivially copyable, so it travels inside message records.
class Ckov_uaddr
{
public:
    Ckov_uaddr() = default;
    void set(const sockaddr* sa, socklen_t len);
    // Parses an IP literal and a port (tests, clients). 0 done, 1 not an IP literal.
    int set(const char* ip, uint16_t port);
    void clear();

    // The address without the port ("127.0.0.1", "::1"); "" when unset.
    const char* getAddrStr() const { return m_text; }
    // 0 when unset.
    uint16_t getPort() const { return m_port; }
    int family() const { return m_sa.ss_family; }
    const sockaddr* sockAddr() const { return reinterpret_cast<const sockaddr*>(&m_sa); }
    socklen_t sockLen() const { return m_len; }

private:
    sockaddr_storage m_sa{};
    socklen_t m_len = 0;
    uint16_t m_port = 0;
    char m_text[48] = {};
};

// A socket (UDP, or a TCP listener when stream) bound to the loopback address of family (AF_INET: 127.0.0.1,
// AF_INET6: ::1 only) on port (0: any), non-blocking; buffer sizes applied when above 0. *bound gets the port.
// A socket of that kind and port handed over by the launcher (kov_listen_fds) is used instead of a new one.
// -1 on failure, with errno from the failed call.
int KovOpenLoopback(int family, bool stream, uint16_t port, int recvBytes, int sendBytes, uint16_t* bound);

// A named server thread.
class Ckov_io_server : public Ckov_thread
{
public:
    explicit Ckov_io_server(Ckov_obj* parent = nullptr) : Ckov_thread(parent) {}
    void setServerName(const char* name);
    const char* getServerName() const { return m_name; }

private:
    char m_name[32] = {};
};

// Base of UDP servers: remembers the socket buffer sizes to apply to every socket it opens.
class Ckov_udp_server : public Ckov_io_server
{
public:
    explicit Ckov_udp_server(Ckov_obj* parent = nullptr) : Ckov_io_server(parent) {}
    // Receive and send buffer sizes in bytes for the sockets opened afterwards.
    void setBufferPerNode(int recvBytes, int sendBytes);

protected:
    int m_recvBufBytes = 0;
    int m_sendBufBytes = 0;
};
