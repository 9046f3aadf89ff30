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

#include <cerrno>
#include <sys/stat.h>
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
static QString instance_socket_name()
{
    Ckov_tmp_str dir;
    getAppDataDir(dir);
    const QByteArray hash = QCryptographicHash::hash(QByteArray(dir.c_str()), QCryptographicHash::Sha1).toHex();
    return "brellum-" + QString::fromLatin1(hash.left(16)) + ".sock";
}

QString Cvesk_instance::socketPath()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && instance_dir_is_safe(runtime)) {
        return QString::fromLocal8Bit(runtime) + "/" + instance_socket_name();
    }
    // No runtime folder: one of our own below the temporary folder. Someone else may have made the name first to
    // catch our socket; then there is no safe place and the guard is off.
    const QByteArray own = QFile::encodeName(QDir::tempPath()) + "/brellum-" + QByteArray::number(geteuid());
    if (mkdir(own.constData(), 0700) != 0 && errno != EEXIST) {
        return QString();
    }
    if (!instance_dir_is_safe(own)) {
        return QString();
    }
    return QFile::decodeName(own) + "/" + instance_socket_name();
}

bool Cvesk_instance::askRunningToShow(int waitMs)
{
    const QString path = socketPath();
    if (path.isEmpty()) {
        return false;
    }
    QLocalSocket sock;
    sock.connectToServer(path);
    if (!sock.waitForConnected(waitMs)) {
        return false;  // none running (or a stale socket file, which the first copy replaces)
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

bool Cvesk_instance::listen(Cfrm_main* window)
{
    const QString path = socketPath();
    if (path.isEmpty()) {
        return false;
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        // Left behind by a copy that did not end cleanly: nobody answered on it a moment ago.
        QLocalServer::removeServer(path);
        if (!m_server->listen(path)) {
            return false;
        }
    }
    connect(m_server, &QLocalServer::newConnection, this, [this, window] {
        while (QLocalSocket* sock = m_server->nextPendingConnection()) {
            connect(sock, &QLocalSocket::disconnected, sock, &QObject::deleteLater);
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
