// Helpers of the service tests: a loopback UDP DNS client and the reading of the answers it gets.
#pragma once

#include "common/dns_test_msg.h"
#include "platform/dns/dns_types.h"
#include "platform/dns/dns_wire.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// A UDP socket on 127.0.0.1 (any port) that sends questions to one server port and waits for answers.
class Csvc_udp_client
{
public:
    Csvc_udp_client()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            socklen_t len = sizeof(a);
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
        }
    }
    ~Csvc_udp_client()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    Csvc_udp_client(const Csvc_udp_client&) = delete;
    Csvc_udp_client& operator=(const Csvc_udp_client&) = delete;

    // Sends the standard question (id, name, type) to 127.0.0.1:serverPort. true when sent.
    bool ask(uint16_t serverPort, uint16_t id, const char* name, uint16_t type)
    {
        uint8_t msg[512];
        int len = test_plain_question(id, name, type, msg, static_cast<int>(sizeof(msg)));
        if (len < 0) {
            return false;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(serverPort);
        return sendto(fd, msg, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == len;
    }

    // Sends the bytes as they are to 127.0.0.1:serverPort. true when sent.
    bool send(uint16_t serverPort, const std::vector<uint8_t>& msg)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(serverPort);
        return sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
               static_cast<ssize_t>(msg.size());
    }

    // One datagram within ms milliseconds; empty when none came.
    std::vector<uint8_t> receive(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) {
            return {};
        }
        std::vector<uint8_t> buf(65535);
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            return {};
        }
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

    int fd = -1;
    uint16_t port = 0;
};

// What an answer says, read with the codec's own answer reader (the question must match).
struct Csvc_answer
{
    bool ok = false;  // an answer to exactly this question
    int rcode = -1;
    std::string addr;  // the one address, "" when the answer holds none or several
    uint32_t ttl = 0;
    uint16_t id = 0;
    int ancount = 0;
};

inline Csvc_answer svc_read_answer(const std::vector<uint8_t>& msg, uint16_t id, const char* name, uint16_t type)
{
    Csvc_answer a;
    if (msg.size() < 12) {
        return a;
    }
    a.id = static_cast<uint16_t>(msg[0] << 8 | msg[1]);
    a.ancount = msg[6] << 8 | msg[7];
    char addr[DNS_ADDR_SIZE] = {};
    int rcode = -1;
    uint32_t ttl = 0;
    a.ok = DnsReadAnswer(msg.data(), static_cast<int>(msg.size()), id, name, type, &rcode, addr, &ttl) == 0;
    a.rcode = rcode;
    a.addr = addr;
    a.ttl = ttl;
    return a;
}

// A parsed query for (id, name, type) as the listener would hand it over.
inline Cdns_query svc_make_query(uint16_t id, const char* name, uint16_t type)
{
    uint8_t msg[512];
    Cdns_query q;
    q.init();
    int len = test_plain_question(id, name, type, msg, static_cast<int>(sizeof(msg)));
    if (len > 0) {
        DnsParseQuery(msg, len, &q);
    }
    return q;
}
