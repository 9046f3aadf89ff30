// The UDP listener of the service.
#include "vesk_udp_server.h"

#include "log/log.h"
#include "vesk_stats.h"
#include "vesk_task.h"

#include <cerrno>

Cvesk_udp_server::Cvesk_udp_server(Cvesk_task* owner, uint16_t port) : Cdns_udp_server(owner), task(owner)
{
    setServerName("dnsUDP");
    setBufferPerNode(122880, 122880);
    const int rc = bindDNSPort(port);
    veskNoteListen(port, rc == 0 ? 0 : errno != 0 ? errno : EIO, isWorking6() == 1);
    if (rc != 0) {
        outputLog("Fail to bind local port, maybe the port %u is used by another application or you need right to "
                  "run it.",
                  static_cast<unsigned>(port));
    }
}

void Cvesk_udp_server::refusedDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query)
{
    outputLog("[%04x] '%s' query refused: the name is longer than %d characters as text.", query.transId,
              peer.getAddrStr(), DNS_NAME_SIZE - 1);
}

void Cvesk_udp_server::recvDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query)
{
    task->recvDNSQuery(VESK_FROM_LISTENER, peer, query.linkId, query);  // linkId: the TCP connection, 0 for UDP
}
