// The scriptable DNS-over-TLS test server: certificates, the accept loop and one thread per connection.
#include "dot_test_server.h"

#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// ---- certificates -------------------------------------------------------------------------------------------

struct Ckeypair
{
    // Plain pointers with no destructor: copying the pair shares both objects, which is how
    // ensureCerts hands its local CA over to g_ca.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

std::mutex g_certMtx;  // guards the certificates below, made once per process and kept until it ends
// A non-null cert here marks the whole set as made.
Ckeypair g_ca;
// Indexed by the DOT_CERT_ values, as is m_opts.cert in start().
Ckeypair g_leaf[5];
std::string g_caPath;

bool addExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    // X509_add_ext stores a copy, so ext is freed whether or not adding it worked.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        return false;
    }
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key, signed by issuer (self-signed when issuer is null). sans is null for a CA, "" for a leaf
// without any subjectAltName.
bool makeCert(Ckeypair* out, const char* cn, const Ckeypair* issuer, const char* sans)
{
    out->key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (out->key == nullptr || cert == nullptr) {
        X509_free(cert);
        return false;
    }
    uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // The value 2 means X.509 version 3, which extensions need.
    X509_set_version(cert, 2);
    // The shift clears the top bit, so the serial is positive and fits in 8 bytes.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1);
    // Valid from an hour ago, which absorbs small clock differences, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, out->key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject must be filled in before it is
    // copied to the issuer name.
    X509* issuerCert = issuer ? issuer->cert : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    bool ok = true;
    // The CA's key identifier is what a leaf's authority key identifier is taken from, so a CA
    // must be complete before it issues. Both need the public key set above.
    if (sans == nullptr) {
        ok = addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE") &&
             addExt(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             addExt(cert, issuerCert, NID_subject_key_identifier, "hash");
    } else {
        ok = addExt(cert, issuerCert, NID_basic_constraints, "CA:FALSE") &&
             (*sans == 0 || addExt(cert, issuerCert, NID_subject_alt_name, sans)) &&
             addExt(cert, issuerCert, NID_ext_key_usage, "serverAuth") &&
             addExt(cert, issuerCert, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers every field and extension set before it.
    EVP_PKEY* signer = issuer ? issuer->key : out->key;
    if (!ok || X509_sign(cert, signer, EVP_sha256()) == 0) {
        X509_free(cert);
        return false;
    }
    out->cert = cert;
    return true;
}

// Makes the CAs and leaves once; writes the trusted CA and points SSL_CERT_FILE at it. Caller holds g_certMtx.
bool ensureCerts()
{
    if (g_ca.cert != nullptr) {
        return true;
    }
    Ckeypair ca, other;
    // The chain stops at the first failure, and both CAs come before the leaves they sign. The
    // leaf of the other CA has the same names as the good one, so only its issuer can make a
    // client refuse it.
    if (!makeCert(&ca, "Brellum test CA", nullptr, nullptr) ||
        !makeCert(&other, "Brellum untrusted CA", nullptr, nullptr) ||
        !makeCert(&g_leaf[DOT_CERT_GOOD], "127.0.0.1", &ca, "IP:127.0.0.1,DNS:localhost") ||
        !makeCert(&g_leaf[DOT_CERT_OTHER_CA], "127.0.0.1", &other, "IP:127.0.0.1,DNS:localhost") ||
        !makeCert(&g_leaf[DOT_CERT_OTHER_ADDR], "127.0.0.2", &ca, "IP:127.0.0.2,DNS:other.invalid") ||
        !makeCert(&g_leaf[DOT_CERT_CN_ONLY], "localhost", &ca, "") ||
        !makeCert(&g_leaf[DOT_CERT_NAMED], "dot.test", &ca, "DNS:dot.test")) {
        return false;
    }
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/brellum-test-ca-XXXXXX";
    // mkstemp writes the chosen name over the X characters, so it needs a writable buffer with its
    // own terminator.
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back(0);
    int fd = mkstemp(buf.data());
    if (fd < 0) {
        return false;
    }
    // From here the stream owns fd and fclose closes it; only a failed fdopen leaves that to us.
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        return false;
    }
    bool ok = PEM_write_X509(f, ca.cert) == 1;
    fclose(f);
    if (!ok) {
        return false;
    }
    g_caPath = buf.data();
    // OpenSSL reads this variable when a context loads its default verify paths, so a client
    // context that loaded them earlier does not know this CA.
    setenv("SSL_CERT_FILE", g_caPath.c_str(), 1);
    atexit([] { unlink(g_caPath.c_str()); });
    // Set last, so that a failure above is not taken for a finished set and the next call tries
    // again.
    g_ca = ca;
    // The untrusted CA only signs its leaf: freed here rather than kept in a global nothing reads, whose store
    // the optimiser may drop (LeakSanitizer then reports it lost).
    X509_free(other.cert);
    EVP_PKEY_free(other.key);
    return true;
}

// ---- DNS bytes ----------------------------------------------------------------------------------------------

void put16(std::vector<uint8_t>& out, unsigned v)
{
    // DNS numbers go high byte first; bits above the low 16 are dropped.
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    put16(out, v >> 16);
    put16(out, v & 0xffff);
}

// Writes each label after its length and ends with the root's zero: a.test becomes 1 a 4 t e s t
// 0. A final dot adds nothing, since start then equals the size, and an empty text gives just the
// root.
void putWireName(std::vector<uint8_t>& out, const std::string& text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) {
            dot = text.size();
        }
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

struct Cquestion
{
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t qdcount = 0;
    uint16_t arcount = 0;
    std::string name;
    uint16_t type = 0;
    uint16_t qclass = 0;
    int length = 0;
    bool hasOpt = false;
    uint16_t udpSize = 0;
    bool dnssecOk = false;
    // Length of the Padding option; -1 when there is none or when one of its bytes is not zero.
    int padding = -1;
};

unsigned rd16(const uint8_t* p)
{
    return static_cast<unsigned>(p[0] << 8 | p[1]);
}

// Reads the header and the first question (uncompressed, as our client writes it). false when unreadable.
bool parseQuestion(const uint8_t* msg, int len, Cquestion* q)
{
    if (len < 12) {
        return false;
    }
    q->id = static_cast<uint16_t>(rd16(msg));
    q->flags = static_cast<uint16_t>(rd16(msg + 2));
    q->qdcount = static_cast<uint16_t>(rd16(msg + 4));
    q->arcount = static_cast<uint16_t>(rd16(msg + 10));
    int pos = 12;
    while (pos < len && msg[pos] != 0) {
        int l = msg[pos];
        // A length above 63 would be a compression pointer or a reserved form, and is refused
        // along with a label that runs past the message.
        if (l > 63 || pos + 1 + l > len) {
            return false;
        }
        if (!q->name.empty()) {
            q->name += '.';
        }
        for (int i = 0; i < l; ++i) {
            // Lower case matches the keys that setRule stores. Replies repeat the name from here,
            // so they carry it in lower case too.
            q->name += static_cast<char>(tolower(msg[pos + 1 + i]));
        }
        pos += 1 + l;
    }
    // Needs the closing zero, the type and the class: 1 + 2 + 2 bytes. This also catches a name
    // whose closing zero never came.
    if (pos + 5 > len) {
        return false;
    }
    q->type = static_cast<uint16_t>(rd16(msg + pos + 1));
    q->qclass = static_cast<uint16_t>(rd16(msg + pos + 3));
    q->length = len;
    pos += 5;
    // Additional records: our client sends one OPT, owned by the root, nothing else.
    for (unsigned i = 0; i < q->arcount && pos + 11 <= len && msg[pos] == 0; ++i) {
        // The data length follows the root owner (1), type (2), class (2) and TTL (4), so it sits
        // at offset 9 and the data at 11.
        const int rdlen = static_cast<int>(rd16(msg + pos + 9));
        const int end = pos + 11 + rdlen;
        // A cut record ends the scan but not the parse: the question itself was readable and still
        // gets its answer.
        if (end > len) {
            break;
        }
        if (rd16(msg + pos + 1) == 41) {
            q->hasOpt = true;
            // OPT reuses the class as the UDP size; the third TTL byte has DO as its top bit.
            q->udpSize = static_cast<uint16_t>(rd16(msg + pos + 3));
            q->dnssecOk = (msg[pos + 7] & 0x80) != 0;
            for (int o = pos + 11; o + 4 <= end;) {
                const int olen = static_cast<int>(rd16(msg + o + 2));
                if (o + 4 + olen > end) {
                    break;
                }
                if (rd16(msg + o) == 12) {
                    // Starts from the length and turns to -1 at the first byte that is not zero,
                    // then stays there: five zero bytes give 5, an empty option 0.
                    q->padding = olen;
                    for (int k = 0; k < olen; ++k) {
                        q->padding = msg[o + 4 + k] == 0 ? q->padding : -1;
                    }
                }
                o += 4 + olen;
            }
        }
        pos = end;
    }
    return true;
}

// The answer that rule gives to q (with the given id and question name).
std::vector<uint8_t> buildAnswer(const Cquestion& q, uint16_t id, const std::string& qname, const Cdot_test_rule& r)
{
    // Signatures go only to a client that set DO, even when the rule has them.
    const bool sigs = r.signedAddrs && q.dnssecOk;
    std::vector<uint8_t> out;
    put16(out, id);
    // Sets QR and RA and copies RD and CD from the question. A question with flags 0x0100 and a
    // rule with rcode 3 and no AD give 0x8183.
    put16(out,
          0x8000u | (q.flags & 0x0110u) | 0x0080u | (r.ad ? 0x0020u : 0u) | (static_cast<unsigned>(r.rcode) & 0xfu));
    put16(out, 1);
    // Each address counts twice when its signature goes along: one CNAME and two signed addresses
    // make 1 + 2 * 2 = 5 records.
    put16(out, static_cast<unsigned>(r.cnames.size() + r.addrs.size() * (sigs ? 2 : 1)));
    put16(out, 0);
    put16(out, q.hasOpt ? 1 : 0);
    putWireName(out, qname);
    put16(out, q.type);
    put16(out, q.qclass);
    unsigned owner = 12;  // offset of the current owner name, for compression
    for (const std::string& target : r.cnames) {
        // The two top bits mark a compression pointer; the first record points at the question
        // name with 0xc00c.
        put16(out, 0xc000u | owner);
        put16(out, 5);  // CNAME
        put16(out, 1);
        put32(out, r.ttl);
        std::vector<uint8_t> wire;
        putWireName(wire, target);
        put16(out, static_cast<unsigned>(wire.size()));
        // Taken before the target is appended, so it is the offset of that name. The next record
        // then points there as its owner, which links the chain from the asked name to the
        // addresses.
        owner = static_cast<unsigned>(out.size());
        out.insert(out.end(), wire.begin(), wire.end());
    }
    for (const std::string& a : r.addrs) {
        uint8_t bin[16];
        bool v6 = a.find(':') != std::string::npos;
        if (inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), bin) != 1) {
            continue;
        }
        put16(out, 0xc000u | owner);
        put16(out, v6 ? 28 : 1);
        put16(out, 1);
        put32(out, r.ttl);
        put16(out, v6 ? 16 : 4);
        out.insert(out.end(), bin, bin + (v6 ? 16 : 4));
        if (sigs) {
            put16(out, 0xc000u | owner);
            put16(out, 46);  // RRSIG; its data is only a stand-in of the right length class
            put16(out, 1);
            put32(out, r.ttl);
            // 24 bytes of data: the 2-byte covered type written next and 22 filler bytes.
            put16(out, 24);
            put16(out, v6 ? 28 : 1);
            out.insert(out.end(), 22, 0x5a);
        }
    }
    if (q.hasOpt) {
        std::vector<uint8_t> options;
        // Extended DNS Error, option 15: a 2-byte code and the text, so 2 + 11 = 13 bytes here. A
        // negative ede leaves it out.
        if (r.ede >= 0) {
            const std::string text = "test reason";
            put16(options, 15);
            put16(options, static_cast<unsigned>(2 + text.size()));
            put16(options, static_cast<unsigned>(r.ede));
            options.insert(options.end(), text.begin(), text.end());
        }
        // Counts the OPT's 11 fixed bytes and the 4-byte header of the Padding option, then fills
        // up to a multiple of 468. A question for a.test with one IPv4 address gives 40 + 11 + 4 =
        // 55, so pad is 413; the outer remainder makes pad 0 when bare already fits.
        const size_t bare = out.size() + 11 + options.size() + 4;
        const size_t pad = (468 - bare % 468) % 468;
        put16(options, 12);
        put16(options, static_cast<unsigned>(pad));
        options.insert(options.end(), pad, 0);
        out.push_back(0);
        put16(out, 41);
        put16(out, 4096);
        // The upper 8 bits of the 12-bit response code; the header holds the lower 4. An extRcode
        // of 1 with rcode 0 reads as 16.
        out.push_back(r.extRcode);
        out.push_back(0);
        put16(out, q.dnssecOk ? 0x8000u : 0u);
        put16(out, static_cast<unsigned>(options.size()));
        out.insert(out.end(), options.begin(), options.end());
    }
    return out;
}

std::string lower(const std::string& s)
{
    std::string l = s;
    for (char& c : l) {
        // The cast matters because tolower is undefined for negative values, which a plain char
        // can have.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return l;
}

}  // namespace

// ---- connections --------------------------------------------------------------------------------------------

struct Cdot_test_server::Cconn
{
    // acceptLoop makes the connection and its descriptors; serve() closes and deletes them at its
    // end.
    int fd = -1;
    int wakeFd = -1;  // eventfd: closeConnections wants this connection closed
    SSL* ssl = nullptr;
    std::atomic<bool> closeWanted{false};  // the same, for questions that were already on their way
};

Cdot_test_server::Cdot_test_server() : Cdot_test_server(Options()) {}

Cdot_test_server::Cdot_test_server(const Options& opts) : m_opts(opts) {}

// Works without a started server. The pointer stays good because the path is set once and kept; an
// empty string means the certificates could not be made.
const char* Cdot_test_server::caFile()
{
    // Must come before other OpenSSL calls, since the first one initialises the library and would
    // register its exit handler.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    std::lock_guard<std::mutex> lock(g_certMtx);  // guards the certificates and the CA path
    if (!ensureCerts()) {
        return "";
    }
    return g_caPath.c_str();
}

// Returns 0 when running, 1 when the certificates or TLS setup fail, 2 for socket trouble. What
// was opened before a failure stays in the members for the destructor to release. Call it once per
// object: assigning to a running m_acceptThread would terminate the program.
int Cdot_test_server::start()
{
    // A client that vanishes mid-write must not end the test program, and OpenSSL must not clean itself up at
    // exit under the DoT client's threads, which outlive main.
    signal(SIGPIPE, SIG_IGN);
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    SSL_CTX* ctx = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_certMtx);  // guards the certificates
        if (!ensureCerts()) {
            return 1;
        }
        ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr) {
            return 1;
        }
        const Ckeypair& leaf = g_leaf[m_opts.cert];
        // The context takes its own references to the certificate and key, so the globals stay
        // owned here and can serve further servers.
        if (SSL_CTX_use_certificate(ctx, leaf.cert) != 1 || SSL_CTX_use_PrivateKey(ctx, leaf.key) != 1) {
            SSL_CTX_free(ctx);
            return 1;
        }
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (m_opts.tls12Only) {
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    }
    static const unsigned char sidCtx[] = "brellum-dot-test";
    // Sessions are tied to this context id; the length leaves out the terminator.
    SSL_CTX_set_session_id_context(ctx, sidCtx, sizeof sidCtx - 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    m_ctx = ctx;

    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        return 2;
    }
    int one = 1;
    // Lets a test bind a fixed port again while connections of an earlier server are still in
    // TIME_WAIT.
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_opts.port);
    if (inet_pton(AF_INET, m_opts.address, &sa.sin_addr) != 1) {
        return 2;
    }
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(m_listenFd, 128) != 0) {
        return 2;
    }
    // With port 0 the system picks one, and only getsockname tells which.
    socklen_t len = sizeof sa;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    // A client may be gone between poll and accept4; a blocking accept would then hang and miss
    // the stop signal.
    fcntl(m_listenFd, F_SETFL, O_NONBLOCK);
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopFd < 0) {
        return 2;
    }
    // Started last, because the thread reads the descriptors and the context set above.
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return 0;
}

// Signals stop, then joins the accept thread first so that no further connection threads can
// appear, then joins those. Descriptors and the context are released only after the last thread
// that uses them has ended.
Cdot_test_server::~Cdot_test_server()
{
    if (m_stopFd >= 0) {
        // The threads only poll m_stopFd and do not read it, so one write stays visible to every
        // one of them.
        uint64_t one = 1;
        (void)!write(m_stopFd, &one, sizeof one);
    }
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mtx);  // guards m_threads
        // Moved out so the joins run without the lock: serve() takes m_mtx to leave m_conns, and
        // joining under it would deadlock.
        threads.swap(m_threads);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    if (m_listenFd >= 0) {
        close(m_listenFd);
    }
    if (m_stopFd >= 0) {
        close(m_stopFd);
    }
    SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
}

void Cdot_test_server::acceptLoop()
{
    for (;;) {
        pollfd pfd[2] = {{m_listenFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0) {
            continue;
        }
        if (pfd[1].revents != 0) {
            return;
        }
        // Non-blocking, so that OpenSSL calls return to waitIo, where stop and close can be
        // noticed.
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_connections.fetch_add(1);
        Cconn* conn = new Cconn;
        conn->fd = fd;
        conn->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Held over both insertions, so the connection is listed before its thread can try to
        // remove it. Finished threads stay in m_threads until the destructor joins them.
        std::lock_guard<std::mutex> lock(m_mtx);  // guards m_conns and m_threads
        m_conns.push_back(conn);
        m_threads.emplace_back([this, conn] { serve(conn); });
    }
}

namespace {

// Outcome of waiting on a connection: ready for the next try, or told to stop / close.
enum Ewait : int
{
    WAIT_READY = 0,
    WAIT_STOP = 1,
    WAIT_CLOSE = 2,
};

// Waits until fd has the events, up to ms (-1: no bound; fd -1 waits only for stop and close). WAIT_READY also
// when the time runs out.
int waitIo(int fd, int stopFd, int wakeFd, short events, int ms)
{
    // poll skips negative descriptors, so fd -1 leaves the two signals. Stop is tested first and
    // wins when both are set.
    pollfd pfd[3] = {{fd, events, 0}, {stopFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(pfd, 3, ms);
    if (n > 0 && pfd[1].revents != 0) {
        return WAIT_STOP;
    }
    if (n > 0 && pfd[2].revents != 0) {
        return WAIT_CLOSE;
    }
    // An interrupted poll ends here too. Callers that wait for a socket simply retry their OpenSSL
    // call and come back if it is still not ready.
    return WAIT_READY;
}

short eventsFor(SSL* ssl, int rc)
{
    // rc must be the result of the last OpenSSL call on ssl in this thread, as SSL_get_error also
    // looks at the thread's error queue.
    return SSL_get_error(ssl, rc) == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
}

bool isRetry(SSL* ssl, int rc)
{
    int err = SSL_get_error(ssl, rc);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

}  // namespace

// Runs one connection from handshake to deletion in its own thread. It loops over read, unframe
// and answer(), and each wait can be ended by the server's stop or by closeConnections.
void Cdot_test_server::serve(Cconn* conn)
{
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_ctx));
    conn->ssl = ssl;
    bool reset = false;
    bool shook = false;
    if (ssl != nullptr && SSL_set_fd(ssl, conn->fd) == 1) {
        SSL_set_accept_state(ssl);
        bool ok = false;
        for (;;) {
            int rc = SSL_do_handshake(ssl);
            if (rc == 1) {
                ok = true;
                break;
            }
            if (!isRetry(ssl, rc) || waitIo(conn->fd, m_stopFd, conn->wakeFd, eventsFor(ssl, rc), -1) != 0) {
                break;
            }
        }
        shook = ok;
        if (ok) {
            const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            {
                std::lock_guard<std::mutex> lock(m_mtx);  // guards m_sni
                m_sni = sni != nullptr ? sni : "";
            }
            // Resumed handshakes count in both counters.
            m_handshakes.fetch_add(1);
            if (SSL_session_reused(ssl) == 1) {
                m_resumed.fetch_add(1);
            }
        }
        // Bytes not yet used. TLS reads do not follow message borders: one may bring part of a
        // message or several.
        std::vector<uint8_t> in;
        while (ok) {
            uint8_t buf[4096];
            int rc = SSL_read(ssl, buf, sizeof buf);
            if (conn->closeWanted.load()) {
                break;  // closed before this question: it goes unanswered, as on a real server
            }
            if (rc > 0) {
                in.insert(in.end(), buf, buf + rc);
                while (in.size() >= 2) {
                    // Each message follows a 2-byte length. With a length of 29, nothing is taken
                    // until 31 bytes are here.
                    size_t flen = rd16(in.data());
                    if (in.size() < 2 + flen) {
                        break;
                    }
                    std::vector<uint8_t> msg(in.begin() + 2, in.begin() + 2 + static_cast<long>(flen));
                    in.erase(in.begin(), in.begin() + 2 + static_cast<long>(flen));
                    int next = answer(conn, msg.data(), static_cast<int>(msg.size()));
                    if (next != 0) {
                        ok = false;
                        reset = next == 1;
                        break;
                    }
                }
                // Reads again before polling: OpenSSL may hold decrypted bytes that poll on the
                // socket cannot see.
                continue;
            }
            if (!isRetry(ssl, rc)) {
                break;
            }
            if (waitIo(conn->fd, m_stopFd, conn->wakeFd, eventsFor(ssl, rc), -1) != WAIT_READY) {
                break;
            }
        }
    }
    if (reset) {
        linger lg{1, 0};  // close with RST
        setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else if (shook) {
        SSL_shutdown(ssl);  // close_notify; the peer may be gone already
    }
    {
        // Leaves the list before anything is freed, because closeConnections writes to the wakeFd
        // of listed connections under this lock.
        std::lock_guard<std::mutex> lock(m_mtx);  // guards m_conns
        for (size_t i = 0; i < m_conns.size(); ++i) {
            if (m_conns[i] == conn) {
                m_conns.erase(m_conns.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is closed
    // separately.
    SSL_free(ssl);
    close(conn->fd);
    close(conn->wakeFd);
    delete conn;
}

// Handles one question on conn. 0 go on reading; 1 reset the connection; 2 close it cleanly.
int Cdot_test_server::answer(Cconn* conn, const uint8_t* msg, int len)
{
    Cquestion q;
    if (!parseQuestion(msg, len, &q)) {
        // An unreadable message is neither counted nor answered, and the connection goes on.
        return 0;
    }
    m_questions.fetch_add(1);
    Cdot_test_rule rule;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> lock(m_mtx);  // guards m_perName, m_last and m_rules
        m_perName[q.name] += 1;
        m_last.name = q.name;
        m_last.id = q.id;
        m_last.type = q.type;
        m_last.qclass = q.qclass;
        m_last.rd = (q.flags & 0x0100) != 0;
        m_last.qdcount = q.qdcount;
        m_last.arcount = q.arcount;
        m_last.length = q.length;
        m_last.cd = (q.flags & 0x0010) != 0;
        m_last.ad = (q.flags & 0x0020) != 0;
        m_last.hasOpt = q.hasOpt;
        m_last.udpSize = q.udpSize;
        m_last.dnssecOk = q.dnssecOk;
        m_last.padding = q.padding;
        m_all.push_back(m_last);
        auto it = m_rules.find(q.name);
        if (it != m_rules.end()) {
            // Copied, so the delay and the writes run without the lock and a rule changed
            // meanwhile applies from the next question.
            rule = it->second;
            scripted = true;
        }
    }
    // Names without a rule get one documentation address for A or AAAA and none for other types. A
    // rule's own addresses are sent whatever type was asked.
    if (!scripted) {
        rule.addrs.clear();
        if (q.type == 1) {
            rule.addrs.push_back("192.0.2.1");
        } else if (q.type == 28) {
            rule.addrs.push_back("2001:db8::1");
        }
    }
    // The delay also holds back later questions on this connection, as one thread handles them in
    // order.
    if (rule.delayMs > 0 && waitIo(-1, m_stopFd, conn->wakeFd, 0, rule.delayMs) != WAIT_READY) {
        return 2;
    }
    std::vector<std::vector<uint8_t>> replies;
    switch (rule.kind) {
    case DOT_ANS_SILENCE:
        // Returns before thenRight is looked at, as do reset and close, so that setting has no
        // effect on these three kinds.
        return 0;
    case DOT_ANS_RESET:
        return 1;
    case DOT_ANS_CLOSE:
        return 2;
    case DOT_ANS_GARBAGE:
        // Properly framed but 7 bytes long, less than the 12-byte DNS header.
        replies.push_back({0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02});
        break;
    case DOT_ANS_WRONG_ID:
        // The cast wraps, so id 65535 is answered with 0.
        replies.push_back(buildAnswer(q, static_cast<uint16_t>(q.id + 1), q.name, rule));
        break;
    case DOT_ANS_WRONG_QUESTION:
        replies.push_back(buildAnswer(q, q.id, "x" + q.name, rule));
        break;
    case DOT_ANS_CUT:
        replies.push_back(buildAnswer(q, q.id, q.name, rule));
        // The frame length is taken later from the shortened size, so only the DNS content is cut,
        // not the framing.
        replies.back().pop_back();  // the last record ends past the message
        break;
    case DOT_ANS_ANSWER:
        break;
    }
    if (rule.kind == DOT_ANS_ANSWER || rule.thenRight) {
        replies.push_back(buildAnswer(q, q.id, q.name, rule));
    }
    // One buffer, so a wrong reply and the right one after it go out back to back.
    std::vector<uint8_t> out;
    for (const auto& r : replies) {
        put16(out, static_cast<unsigned>(r.size()));
        out.insert(out.end(), r.begin(), r.end());
    }
    size_t done = 0;
    while (done < out.size()) {
        // OpenSSL wants a retried write to repeat the same data; out is not touched in this loop
        // and done moves only on success.
        int rc = SSL_write(conn->ssl, out.data() + done, static_cast<int>(out.size() - done));
        if (rc > 0) {
            done += static_cast<size_t>(rc);
            continue;
        }
        if (!isRetry(conn->ssl, rc) ||
            waitIo(conn->fd, m_stopFd, conn->wakeFd, eventsFor(conn->ssl, rc), -1) != WAIT_READY) {
            return 2;
        }
    }
    return 0;
}

// Replaces the name's whole rule; open connections see it too from their next question.
void Cdot_test_server::setRule(const std::string& name, const Cdot_test_rule& rule)
{
    std::lock_guard<std::mutex> lock(m_mtx);  // guards m_rules
    m_rules[lower(name)] = rule;
}

// Names fall back to the default answers; counts and recorded questions stay.
void Cdot_test_server::clearRules()
{
    std::lock_guard<std::mutex> lock(m_mtx);  // guards m_rules
    m_rules.clear();
}

// Counts each readable question, also those left unanswered by their rule.
int Cdot_test_server::questionsFor(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mtx);  // guards m_perName
    auto it = m_perName.find(lower(name));
    return it == m_perName.end() ? 0 : it->second;
}

// Includes connections still in their handshake, and those told to close until their threads have
// removed them.
int Cdot_test_server::openConnections() const
{
    std::lock_guard<std::mutex> lock(m_mtx);  // guards m_conns
    return static_cast<int>(m_conns.size());
}

// Empty when the latest completed handshake named no host.
std::string Cdot_test_server::lastSni() const
{
    std::lock_guard<std::mutex> lock(m_mtx);  // guards m_sni
    return m_sni;
}

Cdot_test_question Cdot_test_server::lastQuestion() const
{
    std::lock_guard<std::mutex> lock(m_mtx);  // guards m_last
    return m_last;
}

std::vector<Cdot_test_question> Cdot_test_server::allQuestions() const
{
    std::lock_guard<std::mutex> lock(m_mtx);  // guards m_all
    return m_all;
}

// Only asks for the close and returns at once; the threads finish on their own, so
// openConnections() may drop a little later.
void Cdot_test_server::closeConnections()
{
    std::lock_guard<std::mutex> lock(m_mtx);  // guards m_conns
    for (Cconn* c : m_conns) {
        // Set before the wake-up. The descriptor ends a thread's wait, while the flag stops one
        // that is just reading and would otherwise still answer.
        c->closeWanted.store(true);
        uint64_t one = 1;
        (void)!write(c->wakeFd, &one, sizeof one);
    }
}
