// The UDP listener of the service: receives DNS queries on loopback and hands each to the service task.
#pragma once

#include "platform/dns/dns_udp_server.h"

#include <cstdint>

class Cvesk_task;

class Cvesk_udp_server : public Cdns_udp_server
{
public:
    // Binds the DNS port at once; a failure is logged and the object stays usable (it then receives nothing).
    Cvesk_udp_server(Cvesk_task* owner, uint16_t port);

protected:
    // On the listener's thread: only copies the query into the task's data-to-message pool.
    void recvDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query) override;
    // On the listener's thread: one log line saying why.
    void refusedDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query) override;

private:
    Cvesk_task* task;  // not owned
};
