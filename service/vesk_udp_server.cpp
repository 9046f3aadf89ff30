// The UDP listener of the service.
#include "vesk_udp_server.h"

#include "log/log.h"
#include "vesk_stats.h"
#include "vesk_task.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Binds the DNS port, records each bind attempt's outcome through veskNoteListen, and hands
// received queries to the task, which does the answering. A failed bind leaves the object
// constructed but not listening; retryBind can then be called until it returns 0. Construction and
// retry share bindAndNote, so both record their result alike.
Cvesk_udp_server::Cvesk_udp_server(Cvesk_task* owner, uint16_t port)
    : Cdns_udp_server(owner), task(owner), dnsPort(port)
{
    setServerName("dnsUDP");
    setBufferPerNode(122880, 122880);
    const int err = bindAndNote();
    if (err != 0) {
        outputLog("Fail to bind local port, maybe the port %u is used by another application or you need right to "
                  "run it.",
                  static_cast<unsigned>(port));
        // Started from a terminal or a service manager, the reason must reach whoever looks there too.
        std::fprintf(stderr, "brellum: cannot bind port %u: %s; trying again every %d seconds\n",
                     static_cast<unsigned>(port), std::strerror(err), RetryBindSeconds);
    }
}

int Cvesk_udp_server::bindAndNote()
{
    // Cleared first, so that a failure which sets no errno is not reported with an older call's
    // error.
    errno = 0;
    const int rc = bindDNSPort(dnsPort);
    // Failure must never yield 0, which callers read as bound: rc -1 with errno 0 gives EIO, with
    // EADDRINUSE gives EADDRINUSE.
    const int err = rc == 0 ? 0 : errno != 0 ? errno : EIO;
    veskNoteListen(dnsPort, err, isWorking6() == 1);
    return err;
}

// Returns 0 when listening, including when it already was, and 1 when the port still cannot be
// bound; repeated failures log nothing here.
int Cvesk_udp_server::retryBind()
{
    if (isWorking() == 1) {
        return 0;
    }
    if (bindAndNote() != 0) {
        return 1;
    }
    outputLog("Port %u is free now: the local DNS server is running at port %u.", static_cast<unsigned>(dnsPort),
              static_cast<unsigned>(getBoundPort()));
    return 0;
}

// Only logs: the task never sees this query, and no reply is sent from here.
void Cvesk_udp_server::refusedDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query)
{
    outputLog("[%04x] '%s' query refused: the name is longer than %d characters as text.", query.transId,
              peer.getAddrStr(), DNS_NAME_SIZE - 1);
}

void Cvesk_udp_server::recvDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query)
{
    task->recvDNSQuery(VESK_FROM_LISTENER, peer, query.linkId, query);  // linkId: the TCP connection, 0 for UDP
}
