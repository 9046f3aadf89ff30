// Socket addresses with their text form, and the named and UDP server thread bases.
#include "kov_net.h"

#include "kov_str.h"

#include <arpa/inet.h>
#include <cstring>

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
        if (inet_ntop(AF_INET, &in4->sin_addr, m_text, sizeof(m_text)) == nullptr) {
            m_text[0] = 0;
        }
    } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::memcpy(&m_sa, in6, sizeof(sockaddr_in6));
        m_len = sizeof(sockaddr_in6);
        m_port = ntohs(in6->sin6_port);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, m_text, sizeof(m_text)) == nullptr) {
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
