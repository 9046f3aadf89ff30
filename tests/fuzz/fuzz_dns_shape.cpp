// Fuzz target: any bytes as an upstream answer into the kept form (and made stale), then out to a client with and
// without EDNS.
#include "platform/dns/dns_wire.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The bytes DnsShapeRaw sends, joined. false when it refuses.
bool shape(const Cdns_query& q, const uint8_t* msg, int len, std::vector<uint8_t>* out)
{
    Cdns_raw_shape s;
    if (DnsShapeRaw(q, msg, len, &s) != 0) {
        return false;
    }
    out->assign(s.hdr, s.hdr + sizeof(s.hdr));
    out->insert(out->end(), s.question, s.question + s.questionLen);
    out->insert(out->end(), s.rest, s.rest + s.restLen);
    out->insert(out->end(), s.opt, s.opt + s.optLen);
    if (static_cast<int>(out->size()) != s.total) {
        std::abort();
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65535) {
        return 0;
    }
    // The first byte says who asks: bit 0 EDNS, bit 1 DO, bit 2 AD, bit 3 RD; the rest is the answer.
    const uint8_t who = data[0];
    const uint8_t* msg = data + 1;
    const int len = static_cast<int>(size - 1);
    std::vector<uint8_t> kept(static_cast<size_t>(len) + 1);
    const int k = DnsStoreAnswer(msg, len, kept.data(), len);
    if (k > len) {
        std::abort();  // the kept form is never longer than what came
    }
    if (k >= 0) {
        std::vector<uint8_t> inPlace(msg, msg + len);
        if (DnsStoreAnswer(inPlace.data(), len, inPlace.data(), len) != k ||
            std::memcmp(inPlace.data(), kept.data(), static_cast<size_t>(k)) != 0) {
            std::abort();  // in place gives the same bytes
        }
        std::vector<uint8_t> twice(static_cast<size_t>(k) + 1);
        if (DnsStoreAnswer(kept.data(), k, twice.data(), k) != k ||
            std::memcmp(twice.data(), kept.data(), static_cast<size_t>(k)) != 0) {
            std::abort();  // the kept form is its own kept form
        }
        // A stale answer made from a kept one fits the room said and can be walked again (it is refused only when
        // a name points into a TTL it rewrites).
        std::vector<uint8_t> stale(static_cast<size_t>(k) + DNS_STALE_EXTRA);
        const int s = DnsMakeStale(kept.data(), k, 30, DNS_EDE_STALE_ANSWER, stale.data(), k + DNS_STALE_EXTRA);
        std::vector<uint8_t> again(static_cast<size_t>(s > 0 ? s : 1));
        if (s > k + DNS_STALE_EXTRA || (s > 0 && DnsStoreAnswer(stale.data(), s, again.data(), s) != s)) {
            std::abort();
        }
    }
    Cdns_query q;
    q.init();
    q.transId = 0x4242;
    q.hasOpt = who & 1;
    q.dnssecOk = (who >> 1) & 1;
    q.ad = (who >> 2) & 1;
    q.rd = (who >> 3) & 1;
    q.udpSize = 1232;
    std::vector<uint8_t> out;
    if (!shape(q, msg, len, &out)) {
        return 0;
    }
    const int n = static_cast<int>(out.size());
    if (n < 12 || n > len + DNS_SHAPE_OPT_MAX || out[0] != 0x42 || out[1] != 0x42 || (out[2] & 1) != q.rd ||
        ((out[3] & 0x20) != 0 && !q.ad && !q.dnssecOk)) {
        std::abort();
    }
    // Shaped again for an EDNS client: a message without OPT grows by exactly our bare OPT, so the plain
    // client's had none; the EDNS client's keeps its length, so ours was the one OPT.
    Cdns_query edns = q;
    edns.hasOpt = 1;
    std::vector<uint8_t> again;
    const bool walked = k >= 0;  // the records could be walked: the OPT rules applied
    if (walked && (!shape(edns, out.data(), n, &again) || static_cast<int>(again.size()) != (q.hasOpt ? n : n + 11))) {
        std::abort();
    }
    return 0;
}
