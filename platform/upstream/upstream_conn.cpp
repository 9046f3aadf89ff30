// One DNS-over-TLS connection on the engine thread: connect, authenticated handshake with a resumed session,
// writing framed questions, reading framed answers, and closing. Also what every transport shares: framed
// answers on a stream, matching an answer to its question, and failing or closing a connection.
#include "upstream_engine.h"

#include "../base/kov_str.h"
#include "../dns/dns_wire.h"
#include "../dns/dns_wire_hdr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Text of the OpenSSL error queue's first entry, or fallback.
void sslDetail(char* detail, const char* fallback)
{
    unsigned long e = ERR_peek_error();
    if (e == 0) {
        DotSetDetail(detail, fallback);
        return;
    }
    char buf[kDotDetailSize];
    ERR_error_string_n(e, buf, sizeof buf);
    DotSetDetail(detail, buf);
}

}  // namespace

// Engine thread (inside SSL_read or the handshake): keeps the newest session of the connection's server.
int Cdot_engine::onNewSession(SSL* ssl, SSL_SESSION* sess)
{
    auto* c = static_cast<Cdot_conn*>(SSL_get_app_data(ssl));
    if (c == nullptr || c->srv == nullptr) {
        return 0;
    }
    if (c->srv->session != nullptr) {
        SSL_SESSION_free(c->srv->session);
    }
    c->srv->session = sess;
    return 1;  // we keep the reference
}

Cdot_conn* Cdot_engine::openConn(Cdot_server* srv, char* detail)
{
    int fd = socket(srv->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DotSetDetail(detail, strerror(errno));
        return nullptr;
    }
    int one = 1;
    // A question written right after the handshake must not wait for the delayed ACK of the last flight.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&srv->addr), srv->addrLen) != 0 && errno != EINPROGRESS) {
        DotSetDetail(detail, strerror(errno));
        close(fd);
        return nullptr;
    }
    SSL* ssl = SSL_new(ctx);
    auto* c = new (std::nothrow) Cdot_conn;
    if (ssl == nullptr || c == nullptr || SSL_set_fd(ssl, fd) != 1) {
        DotSetDetail(detail, "out of memory");
        SSL_free(ssl);
        delete c;
        close(fd);
        return nullptr;
    }
    // The certificate must be for the address or name the user configured; without that check any trusted
    // certificate would do, so a failure to set it up gives no connection. A name is matched against the
    // certificate's DNS names only (RFC 6125), never its Common Name, and a wildcard only as a whole label.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int named = srv->isIp ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), srv->host)
                          : SSL_set1_host(ssl, srv->host) == 1 && SSL_set_tlsext_host_name(ssl, srv->host) == 1;
    if (named != 1) {
        DotSetDetail(detail, "the server's address cannot be checked against its certificate");
        SSL_free(ssl);
        delete c;
        close(fd);
        return nullptr;
    }
    if (srv->session != nullptr) {
        SSL_set_session(ssl, srv->session);
    }
    SSL_set_connect_state(ssl);
    SSL_set_app_data(ssl, c);
    c->srv = srv;
    c->fd = fd;
    c->ssl = ssl;
    c->state = CONN_CONNECTING;
    c->opened = KovRealMonoNowNs();
    c->deadline = c->opened + static_cast<int64_t>(g_dotTimeoutMs.load()) * 1000000LL;
    c->idleSince = c->opened;
    srv->conns.push_back(c);
    pollStale = true;
    return c;
}

short Cupstream_tls::events(const Cdot_conn* c) const
{
    if (c->state == CONN_CONNECTING) {
        return POLLOUT;
    }
    if ((c->state == CONN_HANDSHAKING && c->hsWantWrite) || (c->state == CONN_READY && c->writeBlocked)) {
        return POLLIN | POLLOUT;
    }
    return POLLIN;
}

void Cupstream_tls::drive(Cdot_engine& e, Cdot_conn* c)
{
    e.drive(c);
}

void Cdot_engine::drive(Cdot_conn* c)
{
    if (c->state == CONN_CONNECTING) {
        if (!connectFinished(c)) {
            return;
        }
        c->state = CONN_HANDSHAKING;
    }
    if (c->state == CONN_HANDSHAKING) {
        handshake(c);
    }
    if (c->state == CONN_READY) {
        if (!c->out.empty()) {
            flush(c);
        }
        if (c->state == CONN_READY) {
            readAll(c);
        }
    }
}

bool Cdot_engine::connectFinished(Cdot_conn* c)
{
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == EINPROGRESS || err == EALREADY) {
        return false;
    }
    if (err != 0) {
        failConn(c, DOT_FAIL_CONNECT, strerror(err));
        return false;
    }
    return true;
}

void Cdot_engine::handshake(Cdot_conn* c)
{
    ERR_clear_error();
    int rc = SSL_do_handshake(c->ssl);
    if (rc == 1) {
        c->state = CONN_READY;
        c->idleSince = KovRealMonoNowNs();
        if (c->srv->srttNs == 0) {
            c->srv->srttNs = (c->idleSince - c->opened) / 2;  // connect and handshake: two round trips
        }
        // The questions waiting for this handshake now have a round trip to go by.
        for (Cdot_attempt* at : c->outstanding) {
            if (at->hedgeAt != 0) {
                at->hedgeAt = std::min(at->hedgeAt, at->started + attemptLimitNs(c->srv, false));
            }
        }
        g_dotHandshakes.fetch_add(1);
        if (SSL_session_reused(c->ssl) == 1) {
            g_dotResumed.fetch_add(1);
        }
        noteCertificate(c);
        return;
    }
    int err = SSL_get_error(c->ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        c->hsWantWrite = err == SSL_ERROR_WANT_WRITE;
        return;
    }
    char detail[kDotDetailSize] = {};
    long vr = SSL_get_verify_result(c->ssl);
    if (vr != X509_V_OK) {
        DotSetDetail(detail, X509_verify_cert_error_string(vr));
        failConn(c, DOT_FAIL_CERT, detail);
        return;
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        DotSetDetail(detail, errno != 0 ? strerror(errno) : "closed during the handshake");
    } else {
        sslDetail(detail, "handshake failed");
    }
    // A session the server no longer accepts must not spoil the next attempt.
    if (c->srv->session != nullptr) {
        SSL_SESSION_free(c->srv->session);
        c->srv->session = nullptr;
    }
    failConn(c, DOT_FAIL_TLS, detail);
}

// The expiry of the certificate the server showed (a resumed session keeps the one of its full handshake).
void Cdot_engine::noteCertificate(Cdot_conn* c)
{
    X509* cert = SSL_get0_peer_certificate(c->ssl);
    const ASN1_TIME* until = cert != nullptr ? X509_get0_notAfter(cert) : nullptr;
    tm t{};
    if (until == nullptr || ASN1_TIME_to_tm(until, &t) != 1) {
        return;
    }
    auto at = static_cast<int64_t>(timegm(&t));
    std::lock_guard<std::mutex> lock(healthMtx);  // guards the server's health
    c->srv->health.certNotAfter = at;
}

void Cdot_engine::flush(Cdot_conn* c)
{
    c->writeBlocked = false;
    while (!c->out.empty()) {
        ERR_clear_error();
        int rc = SSL_write(c->ssl, c->out.data(), static_cast<int>(c->out.size()));
        if (rc > 0) {
            c->out.erase(c->out.begin(), c->out.begin() + rc);
            continue;
        }
        int err = SSL_get_error(c->ssl, rc);
        if (err == SSL_ERROR_WANT_WRITE) {
            c->writeBlocked = true;
            return;
        }
        if (err == SSL_ERROR_WANT_READ) {
            return;
        }
        failConn(c, DOT_FAIL_CLOSED, err == SSL_ERROR_SYSCALL && errno != 0 ? strerror(errno) : "connection closed");
        return;
    }
}

void Cdot_engine::readAll(Cdot_conn* c)
{
    // What the socket held at the first read is taken (what OpenSSL already holds, read ahead or decrypted, is
    // taken now, as poll cannot see it); what arrives later waits for the next poll, so a server that floods
    // cannot starve the other connections.
    for (;;) {
        uint8_t buf[16384];
        ERR_clear_error();
        int rc = SSL_read(c->ssl, buf, sizeof buf);
        if (rc > 0) {
            c->in.insert(c->in.end(), buf, buf + rc);
            parseFrames(c);
            if (c->state != CONN_READY) {
                return;
            }
            // OpenSSL reads ahead as much as the socket holds: with nothing of it left, the socket was empty
            // at that read, and another would only come back with "want read". Poll tells when more comes.
            if (SSL_has_pending(c->ssl) != 1) {
                return;
            }
            continue;
        }
        int err = SSL_get_error(c->ssl, rc);
        if (err == SSL_ERROR_WANT_READ) {
            return;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            c->writeBlocked = true;
            return;
        }
        const char* why = "closed by the server";
        if (err == SSL_ERROR_SYSCALL && errno == ECONNRESET) {
            why = "reset by the server";
        } else if (err == SSL_ERROR_SSL) {
            why = "TLS error";
            if (c->srv->session != nullptr) {  // a protocol failure: do not resume this session
                SSL_SESSION_free(c->srv->session);
                c->srv->session = nullptr;
            }
        }
        failConn(c, DOT_FAIL_CLOSED, why);
        return;
    }
}

void Cdot_engine::parseFrames(Cdot_conn* c)
{
    // What a match sets off (a lookup's end, the next server asked) must not read into c->in under our feet.
    c->parsing = true;
    parseAnswers(c);
    c->parsing = false;
}

void Cdot_engine::parseAnswers(Cdot_conn* c)
{
    size_t pos = 0;
    while (c->state == CONN_READY && c->in.size() - pos >= kDnsLenPrefix) {
        const size_t flen = DnsRd16(c->in.data() + pos);
        if (flen < kDnsHdrSize) {
            // No DNS message is shorter than its header: the stream cannot be trusted any more.
            failConn(c, DOT_FAIL_BAD_ANSWER, "malformed answer frame");
            return;
        }
        if (c->in.size() - pos < kDnsLenPrefix + flen) {
            break;
        }
        const uint8_t* msg = c->in.data() + pos + kDnsLenPrefix;
        pos += kDnsLenPrefix + flen;
        matchAnswer(c, msg, static_cast<int>(flen));
    }
    if (c->state == CONN_READY) {
        c->in.erase(c->in.begin(), c->in.begin() + static_cast<long>(pos));
    }
}

void Cdot_engine::matchAnswer(Cdot_conn* c, const uint8_t* msg, int len)
{
    if (len < kDnsHdrSize) {
        return;
    }
    // Over UDP anyone on the path can send a datagram: one that does not belong is dropped, and must not be able
    // to end anything. On a stream (TLS or TCP) it is the server's own word.
    const bool stream = c->kind != CONN_UDP;
    const uint16_t id = DnsRd16(msg + kDnsOffId);
    Cdot_attempt* at = nullptr;
    for (Cdot_attempt* o : c->outstanding) {
        if (o->upId == id) {
            at = o;
            break;
        }
    }
    if (at == nullptr) {
        auto late = std::find(c->abandoned.begin(), c->abandoned.end(), id);
        if (late != c->abandoned.end()) {
            c->abandoned.erase(late);  // the late answer to a question given up on: nothing wrong
        } else if (stream) {
            // An answer to nothing we asked on it: the server has lost track of the stream, and what else it
            // says cannot be trusted. Its questions go to the next server at once.
            failConn(c, DOT_FAIL_BAD_ANSWER, "an answer to no question asked on the connection");
        }
        return;
    }
    int rcode = 0;
    char addr[DNS_ADDR_SIZE] = {};
    uint32_t ttl = 0;
    const int rc = DnsReadAnswer(msg, len, at->upId, at->ex->name, at->ex->type, &rcode, addr, &ttl);
    if (rc != 0 && stream) {
        if (rc == DNS_ANSWER_BROKEN) {
            // Our answer, cut or malformed inside its records: no better one will come for this question.
            failAttempt(at, DOT_FAIL_BAD_ANSWER, "the answer's records leave the message");
        } else {
            // Our id on another question (or no answer at all): the connection is broken.
            failConn(c, DOT_FAIL_BAD_ANSWER, "an answer with our id to another question");
        }
        return;
    }
    if (rc != 0) {
        // The right answer may still follow; meanwhile the next server is asked too.
        at->discarded = true;
        if (at->hedgeAt != 0) {
            at->hedgeAt = KovRealMonoNowNs();
        }
        return;
    }
    if (c->kind == CONN_UDP && (DnsRd16(msg + kDnsOffFlags) & kDnsFlagTC) != 0) {
        toTcp(at);  // the whole answer did not fit a datagram
        return;
    }
    c->answers += 1;
    answered(at, rcode, addr, ttl, msg, len);
}

void Cdot_engine::failConn(Cdot_conn* c, int reason, const char* detail)
{
    std::vector<Cdot_attempt*> v;
    v.swap(c->outstanding);
    int64_t now = KovRealMonoNowNs();
    if (v.empty() && c->state != CONN_READY) {
        noteFailure(c->srv, reason, detail);  // no question waited on it, but the server failed all the same
    }
    // Closed first, so that a question moved on below can never be put on it.
    closeConn(c, false);
    // Each attempt here belongs to another exchange (one connection serves one server); moving one on may end
    // another's exchange (an answer read elsewhere, a lookup's end), which is then skipped.
    for (Cdot_attempt* at : v) {
        if (at->gone) {
            continue;
        }
        at->where = EX_QUEUED;
        at->conn = nullptr;
        // A connection that had proved itself (kept from before, or it had answered others) and then closed
        // before our answer: the server closed it idle or after its share of questions, so the question is asked
        // once more on a fresh one. A new connection that dies at once is a failure of the server.
        bool proven = at->onEstablished || c->answers > 0;
        if (reason == DOT_FAIL_CLOSED && !at->retried && proven && now < at->ex->deadline) {
            at->retried = true;
            at->forceNew = true;
            retry.push_back(at);
            continue;
        }
        failAttempt(at, reason, detail);
    }
}

// graceful: a quiet close of a healthy connection, with close_notify (not after a TLS or socket error).
void Cdot_engine::closeConn(Cdot_conn* c, bool graceful)
{
    if (c->state == CONN_DEAD) {
        return;
    }
    if (c->ssl != nullptr) {
        if (graceful && c->state == CONN_READY) {
            SSL_shutdown(c->ssl);  // best effort
        } else if (c->state == CONN_READY) {
            // A connection the server closed or reset after a good handshake: OpenSSL would mark its session as
            // not resumable when freed without a shutdown, and the next connection would pay a full handshake.
            SSL_set_shutdown(c->ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        }
        SSL_set_app_data(c->ssl, nullptr);
        SSL_free(c->ssl);
        c->ssl = nullptr;
    }
    c->state = CONN_DEAD;
    close(c->fd);
    c->fd = -1;
}
