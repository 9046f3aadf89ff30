// Fuzz target: the framing of a DNS-over-TCP byte stream, cut anywhere. The input's first byte n and the next n
// bytes give the sizes of the reads (in turn); the rest is the stream. The messages, and where a stream that cannot
// be followed ends, must be the same as when the stream arrives in reads as large as the buffer takes.
#include "platform/dns/dns_tcp_server.h"
#include "platform/dns/dns_wire.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Cframed
{
    std::vector<std::vector<uint8_t>> messages;
    bool broken = false;  // a length over the bound ended the stream
};

// Feeds stream in reads of the sizes in cuts (used in turn; none: as much as fits).
void feed(const uint8_t* stream, size_t len, const uint8_t* cuts, size_t ncuts, Cframed* out)
{
    static Cdns_tcp_framer framer;  // 4 KiB: kept off the stack
    framer.reset();
    size_t at = 0;
    size_t turn = 0;
    while (at < len) {
        int room = 0;
        uint8_t* space = framer.space(&room);
        if (room <= 0) {
            std::abort();  // a whole message always fits, so a buffer never fills up without one
        }
        size_t n = ncuts > 0 ? cuts[turn++ % ncuts] + 1u : static_cast<size_t>(room);
        n = std::min({n, static_cast<size_t>(room), len - at});
        std::memcpy(space, stream + at, n);
        at += n;
        const int rc = framer.take(static_cast<int>(n), [&](const uint8_t* msg, int mlen) {
            if (mlen < 0 || mlen > DNS_TCP_QUERY_MAX) {
                std::abort();
            }
            out->messages.emplace_back(msg, msg + mlen);
            Cdns_query query;
            DnsParseQuery(msg, mlen, &query);  // what the server does with each message
            return true;
        });
        if (rc != 0) {
            out->broken = true;
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const size_t ncuts = std::min<size_t>(data[0] & 0x0F, size - 1);
    const uint8_t* cuts = data + 1;
    const uint8_t* stream = data + 1 + ncuts;
    const size_t len = size - 1 - ncuts;
    Cframed whole;
    Cframed cut;
    feed(stream, len, nullptr, 0, &whole);
    feed(stream, len, cuts, ncuts, &cut);
    if (whole.messages != cut.messages || whole.broken != cut.broken) {
        std::abort();
    }
    return 0;
}
