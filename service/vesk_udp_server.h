// The UDP listener of the service: receives DNS queries on loopback and hands each to the service task.
#pragma once

#include "platform/dns/dns_udp_server.h"

#include <cstdint>

class Cvesk_task;

class Cvesk_udp_server : public Cdns_udp_server
{
public:
    // Binds the DNS port at once; a failure is logged (and written to standard error) and the object stays usable:
    // it receives nothing, and answers sent through it go nowhere, until retryBind succeeds.
    Cvesk_udp_server(Cvesk_task* owner, uint16_t port);

    // Task thread, while not bound: binds the port again (the program holding it may have ended). 0 when it is
    // bound now (said once in the log; the caller then starts the thread), 1 when it is still taken. Nothing
    // else touches the sockets before the first bind: no query can have come in.
    int retryBind();
    // Seconds between two retries of a failed bind.
    static constexpr int RetryBindSeconds = 10;

protected:
    // On the listener's thread: only copies the query into the task's data-to-message pool.
    void recvDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query) override;
    // On the listener's thread: one log line saying why.
    void refusedDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query) override;

private:
    // Binds port and notes the outcome for the status bar. 0 bound.
    int bindAndNote();

    Cvesk_task* task;  // not owned
    uint16_t dnsPort;  // the port to bind, also on a retry
};
