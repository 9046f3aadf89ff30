// Socket addresses with their text form, loopback sockets, and the named and UDP server thread bases.
#include "kov_net.h"

#include "kov_listen_fds.h"
#include "kov_str.h"

#include <arpa/inet.h>
#include <cstring>
#include <unistd.h>

namespace {

// The dotted text of an IPv4 address, as inet_ntop writes it, into out (at least 16 bytes). The listener makes
// one for every datagram, and the C library's goes through sprintf, the larger part of a datagram's own work.
void kov_ipv4_text(const in_addr& addr, char* out)
{
    const auto* b = reinterpret_cast<const uint8_t*>(&addr);
    char* at = out;
    for (int i = 0; i < 4; ++i) {
        unsigned v = b[i];
        if (v >= 100) {
            *at++ = static_cast<char>('0' + v / 100);
            v %= 100;
            *at++ = static_cast<char>('0' + v / 10);
        } else if (v >= 10) {
            *at++ = static_cast<char>('0' + v / 10);
        }
        *at++ = static_cast<char>('0' + v % 10);
        *at++ = i < 3 ? '.' : '\0';
    }
}

// The text of an IPv6 address by inet_ntop, kept per thread for the last address: a listener's clients on ::1 are
// one address, made into text once.
bool kov_ipv6_text(const in6_addr& addr, char* out, size_t size)
{
    struct Clast
    {
        bool valid = false;
        in6_addr addr{};
        char text[INET6_ADDRSTRLEN] = {};
    };
    static thread_local Clast last;
    if (!last.valid || std::memcmp(&last.addr, &addr, sizeof(addr)) != 0) {
        if (inet_ntop(AF_INET6, &addr, last.text, sizeof(last.text)) == nullptr) {
            last.valid = false;
            return false;
        }
        last.addr = addr;
        last.valid = true;
    }
    KovCopyStr(out, last.text, static_cast<int>(size) - 1);
    return true;
}

}  // namespace

void Ckov_uaddr::set(const sockaddr* sa, socklen_t len)
{
    clear();
    if (sa == nullptr) {
        return;
    }
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
        std::memcpy(&m_sa, in4, sizeof(sockaddr_in));
        m_len = sizeof(sockaddr_in);
        m_port = ntohs(in4->sin_port);
        kov_ipv4_text(in4->sin_addr, m_text);
    } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::memcpy(&m_sa, in6, sizeof(sockaddr_in6));
        m_len = sizeof(sockaddr_in6);
        m_port = ntohs(in6->sin6_port);
        if (!kov_ipv6_text(in6->sin6_addr, m_text, sizeof(m_text))) {
            m_text[0] = 0;
        }
    }
}

int Ckov_uaddr::set(const char* ip, uint16_t port)
{
    clear();
    if (ip == nullptr) {
        return 1;
    }
    sockaddr_in in4{};
    if (inet_pton(AF_INET, ip, &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        set(reinterpret_cast<const sockaddr*>(&in4), sizeof(in4));
        return 0;
    }
    sockaddr_in6 in6{};
    if (inet_pton(AF_INET6, ip, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        set(reinterpret_cast<const sockaddr*>(&in6), sizeof(in6));
        return 0;
    }
    return 1;
}

void Ckov_uaddr::clear()
{
    std::memset(&m_sa, 0, sizeof(m_sa));
    m_len = 0;
    m_port = 0;
    m_text[0] = 0;
}

void Ckov_io_server::setServerName(const char* name)
{
    KovCopyStr(m_name, name, static_cast<int>(sizeof(m_name)) - 1);
}

void Ckov_udp_server::setBufferPerNode(int recvBytes, int sendBytes)
{
    m_recvBufBytes = recvBytes > 0 ? recvBytes : 0;
    m_sendBufBytes = sendBytes > 0 ? sendBytes : 0;
}

// Applies the buffer sizes asked for (above 0) to fd.
static void kov_set_buffers(int fd, int recvBytes, int sendBytes)
{
    if (recvBytes > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBytes, sizeof(recvBytes));
    }
    if (sendBytes > 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof(sendBytes));
    }
}

int KovOpenLoopback(int family, bool stream, uint16_t port, int recvBytes, int sendBytes, uint16_t* bound)
{
    // The launcher may have bound it already, where the program itself has no right to.
    const int handed = port != 0 ? KovTakeListenFd(family, stream, port) : -1;
    if (handed >= 0) {
        kov_set_buffers(handed, recvBytes, sendBytes);
        *bound = port;
        return handed;
    }
    const int fd = socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (stream) {
        const int one = 1;  // a restart may bind again while old connections linger in TIME_WAIT
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    kov_set_buffers(fd, recvBytes, sendBytes);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    } else {
        const int one = 1;  // ::1 only, never IPv4 through a mapped address
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (stream && listen(fd, 64) != 0)) {
        close(fd);
        return -1;
    }
    len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
}
