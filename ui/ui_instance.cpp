// One running copy per user.
#include "ui/ui_instance.h"

#include "app/comm.h"
#include "log/log.h"
#include "ui/ui_main.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static const char kShowRequest[] = "show\n";
static const char kShowDone[] = "shown\n";

// True when dir is a folder of this user's alone that is no link (mode 0700, as a runtime folder is).
static bool instance_dir_is_safe(const QByteArray& dir)
{
    struct stat st = {};
    return lstat(dir.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 0077) == 0;
}

// One copy per data folder, which is one per user: a test or a benchmark with a home of its own runs beside the
// user's copy instead of handing over to it.
static QByteArray instance_data_key()
{
    Ckov_tmp_str dir;
    getAppDataDir(dir);
    return QCryptographicHash::hash(QByteArray(dir.c_str()), QCryptographicHash::Sha1).toHex().left(16);
}

// True when path, with its NUL, fits a socket address.
static bool instance_path_fits(const QByteArray& path)
{
    return static_cast<size_t>(path.size()) < sizeof(sockaddr_un::sun_path);
}

Cvesk_instance_place Cvesk_instance::place()
{
    Cvesk_instance_place at;
    const QByteArray file = "brellum-" + instance_data_key() + ".sock";
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && instance_dir_is_safe(runtime) && instance_path_fits(runtime + "/" + file)) {
        at.path = QFile::decodeName(runtime + "/" + file);
        return at;
    }
    // A folder of our own below the temporary folder. Someone else may have made the name first to catch our
    // socket; then, as when the path is too long, the abstract name serves, whose owner the peers check.
    const QByteArray own = QFile::encodeName(QDir::tempPath()) + "/brellum-" + QByteArray::number(geteuid());
    if (instance_path_fits(own + "/" + file) && (mkdir(own.constData(), 0700) == 0 || errno == EEXIST) &&
        instance_dir_is_safe(own)) {
        at.path = QFile::decodeName(own + "/" + file);
        return at;
    }
    at.abstractName = "brellum-" + QByteArray::number(geteuid()) + "-" + instance_data_key();
    return at;
}

// The socket address of at; its length in *len.
static sockaddr_un instance_address(const Cvesk_instance_place& at, socklen_t* len)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const QByteArray name = at.path.isEmpty() ? at.abstractName : QFile::encodeName(at.path);
    const size_t start = at.path.isEmpty() ? 1 : 0;  // an abstract name follows a NUL
    const size_t n = std::min(static_cast<size_t>(name.size()), sizeof(addr.sun_path) - 1 - start);
    std::memcpy(addr.sun_path + start, name.constData(), n);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + start + n + (start == 0 ? 1 : 0));
    return addr;
}

// True when the other end of the local socket fd runs as this user: an abstract name can be taken by anyone.
static bool instance_peer_is_us(int fd)
{
    ucred cred = {};
    socklen_t len = sizeof(cred);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

bool Cvesk_instance::askRunningToShow(int waitMs)
{
    const Cvesk_instance_place at = place();
    socklen_t len = 0;
    const sockaddr_un addr = instance_address(at, &len);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    // None running, a stale socket file (which the first copy replaces), or another user's socket.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || !instance_peer_is_us(fd)) {
        close(fd);
        return false;
    }
    QLocalSocket sock;
    if (!sock.setSocketDescriptor(fd, QLocalSocket::ConnectedState)) {
        close(fd);
        return false;
    }
    sock.write(kShowRequest);
    sock.flush();
    QByteArray reply;
    while (!reply.contains('\n') && sock.waitForReadyRead(waitMs)) {
        reply += sock.readAll();
        if (reply.size() > 64) {
            break;
        }
    }
    return reply == kShowDone;
}

Cvesk_instance::Cvesk_instance(QObject* parent) : QObject(parent) {}

// A listening socket on the abstract name; -1 when it cannot be made (the name is taken).
static int instance_listen_abstract(const Cvesk_instance_place& at)
{
    socklen_t len = 0;
    const sockaddr_un addr = instance_address(at, &len);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Cvesk_instance::listen(Cfrm_main* window)
{
    const Cvesk_instance_place at = place();
    m_server = new QLocalServer(this);
    if (at.path.isEmpty()) {
        const int fd = instance_listen_abstract(at);
        if (fd < 0 || !m_server->listen(fd)) {
            if (fd >= 0) {
                close(fd);
            }
            return false;
        }
    } else {
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_server->listen(at.path)) {
            // Left behind by a copy that did not end cleanly: nobody answered on it a moment ago.
            QLocalServer::removeServer(at.path);
            if (!m_server->listen(at.path)) {
                return false;
            }
        }
    }
    connect(m_server, &QLocalServer::newConnection, this, [this, window] {
        while (QLocalSocket* sock = m_server->nextPendingConnection()) {
            connect(sock, &QLocalSocket::disconnected, sock, &QObject::deleteLater);
            if (!instance_peer_is_us(static_cast<int>(sock->socketDescriptor()))) {
                sock->disconnectFromServer();  // another user found the abstract name
                continue;
            }
            connect(sock, &QLocalSocket::readyRead, this, [this, sock, window] {
                const QByteArray got = sock->read(64);
                if (got != kShowRequest) {
                    sock->disconnectFromServer();
                    return;
                }
                if (window != nullptr) {
                    window->bringToFront();
                }
                outputLog("A second start of Brellum brought this window to the front.");
                sock->write(kShowDone);
                sock->flush();
                emit raised();
            });
        }
    });
    return true;
}
