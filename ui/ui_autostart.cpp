// Start at login: the user's XDG autostart entry for the program.
#include "ui/ui_autostart.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStringList>
#include <QTextStream>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static const char kEntryName[] = "brellum.desktop";

QString autostart_dir()
{
    const QString xdg = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (xdg.startsWith('/')) {
        return xdg + "/autostart";
    }
    const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    if (home.startsWith('/')) {
        return home + "/.config/autostart";
    }
    return QString();
}

// An argument as a desktop entry's Exec wants it: bare when it holds only plain characters, else in double
// quotes with ", `, $ and \ escaped (and each \ doubled again, as the file's string values escape it).
static QString autostart_quote(const QString& arg)
{
    bool plain = !arg.isEmpty();
    for (const QChar c : arg) {
        plain = plain && (c.isLetterOrNumber() || QString("/._+-,:=@").contains(c));
    }
    if (plain) {
        return arg;
    }
    QString out = "\"";
    for (const QChar c : arg) {
        if (c == '"' || c == '`' || c == '$') {
            out += "\\\\";
        } else if (c == '\\') {
            out += "\\\\\\";
        }
        out += c;
    }
    return out + "\"";
}

QString autostart_exec()
{
    // The installed entry says what a start from the menu runs; login starts the same, hidden in the tray.
    const QString installed = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, kEntryName);
    QFile file(installed);
    if (!installed.isEmpty() && file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&file);
        bool inMain = false;
        while (!in.atEnd()) {
            const QString line = in.readLine().trimmed();
            if (line.startsWith('[')) {
                inMain = line == "[Desktop Entry]";
            } else if (inMain && line.startsWith("Exec=")) {
                QStringList words;
                for (const QString& w : line.mid(5).split(' ', Qt::SkipEmptyParts)) {
                    if (!(w.size() == 2 && w.startsWith('%'))) {  // %f, %U and the like: no files at login
                        words << w;
                    }
                }
                if (!words.isEmpty()) {
                    return words.join(' ') + " --tray";
                }
            }
        }
    }
    // No installed entry (a source build): the launcher beside the program, which binds port 53 for it, else
    // the program itself.
    const QString launcher = QCoreApplication::applicationDirPath() + "/brellum-launch";
    const QFileInfo beside(launcher);
    if (beside.isFile() && beside.isExecutable()) {
        return autostart_quote(launcher) + " --tray";
    }
    return autostart_quote(QCoreApplication::applicationFilePath()) + " --tray";
}

// Makes dir as the user's own (0700) when it is missing. 0, or -1 with errno.
static int autostart_mkdir(const std::string& dir)
{
    if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
        return 0;
    }
    return -1;
}

// Opens the entry's folder, making it (and the config folder above it) when missing, and checks it is the user's
// own and not writable by others. *fd is the folder's descriptor on AUTOSTART_OK.
static int autostart_open_dir(bool make, int* fd)
{
    const QString dir = autostart_dir();
    if (dir.isEmpty()) {
        return AUTOSTART_NO_HOME;
    }
    const std::string path = QFile::encodeName(dir).toStdString();
    if (make) {
        const std::string parent = path.substr(0, path.rfind('/'));
        if (autostart_mkdir(parent) != 0 || autostart_mkdir(path) != 0) {
            return AUTOSTART_IO;
        }
    }
    *fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*fd < 0) {
        return AUTOSTART_IO;
    }
    struct stat st = {};
    if (fstat(*fd, &st) != 0 || st.st_uid != getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(*fd);
        *fd = -1;
        return AUTOSTART_BAD_FOLDER;
    }
    return AUTOSTART_OK;
}

bool autostart_present()
{
    int fd = -1;
    if (autostart_open_dir(false, &fd) != AUTOSTART_OK) {
        return false;
    }
    struct stat st = {};
    const bool present = fstatat(fd, kEntryName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return present;
}

int autostart_write(const QString& exec)
{
    const QByteArray text = QString("[Desktop Entry]\n"
                                    "Type=Application\n"
                                    "Name=Brellum\n"
                                    "Comment=DNS forwarder, started at login hidden in the tray\n"
                                    "Exec=%1\n"
                                    "Icon=brellum\n"
                                    "Terminal=false\n"
                                    "X-GNOME-Autostart-enabled=true\n")
                                .arg(exec)
                                .toUtf8();
    int dirFd = -1;
    const int rc = autostart_open_dir(true, &dirFd);
    if (rc != AUTOSTART_OK) {
        return rc;
    }
    // A new file of a fresh name (O_EXCL, no link followed), flushed, then renamed over the entry's name.
    const std::string tmp =
        ".brellum.desktop." + QString::number(QRandomGenerator::global()->generate64(), 16).toStdString();
    const int fd = openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        close(dirFd);
        return AUTOSTART_IO;
    }
    const bool written = write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size() && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!written || !closed || renameat(dirFd, tmp.c_str(), dirFd, kEntryName) != 0) {
        const int err = errno;
        unlinkat(dirFd, tmp.c_str(), 0);
        close(dirFd);
        errno = err;
        return AUTOSTART_IO;
    }
    fsync(dirFd);
    close(dirFd);
    return AUTOSTART_OK;
}

int autostart_remove()
{
    int dirFd = -1;
    const int rc = autostart_open_dir(false, &dirFd);
    if (rc == AUTOSTART_IO && errno == ENOENT) {
        return AUTOSTART_OK;  // no folder, no entry
    }
    if (rc != AUTOSTART_OK) {
        return rc;
    }
    const bool gone = unlinkat(dirFd, kEntryName, 0) == 0 || errno == ENOENT;
    close(dirFd);
    return gone ? AUTOSTART_OK : AUTOSTART_IO;
}
