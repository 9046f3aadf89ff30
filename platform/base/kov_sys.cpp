// Files, directories, the user's data path, language and the diagnostic print.
#include "kov_sys.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Writes all of size bytes to fd, retrying partial writes and interruptions. 0 done.
int writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        if (n == 0) {
            return 1;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

static void kov_debug_line(const char* format, va_list ap)
{
    char line[2048];
    int r = std::vsnprintf(line, sizeof(line) - 1, format, ap);
    if (r < 0) {
        return;
    }
    size_t n = static_cast<size_t>(r) > sizeof(line) - 2 ? sizeof(line) - 2 : static_cast<size_t>(r);
    line[n++] = '\n';
    int saved = errno;
    writeAll(2, line, n);  // one write for the whole line, so lines of several threads do not mix
    errno = saved;
}

void KovDebug(const char* format, ...)
{
    if (format == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    kov_debug_line(format, ap);
    va_end(ap);
}

void KovDebugDetail(const char* format, ...)
{
    const char* on = std::getenv("BRELLUM_DEBUG");
    if (format == nullptr || on == nullptr || on[0] == 0) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    kov_debug_line(format, ap);
    va_end(ap);
}

int KovGetAppDataPath(Ckov_tmp_str& path)
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != 0) {
        path.init(home);
    } else {
        path.clear();
        long bufSize = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(static_cast<size_t>(bufSize > 0 ? bufSize : 16384));
        passwd pw{};
        passwd* result = nullptr;
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
            result->pw_dir != nullptr && result->pw_dir[0] != 0) {
            path.init(result->pw_dir);
        } else {
            return 1;  // never a shared folder such as /tmp, where another user may have prepared the names
        }
    }
    if (path.c_str()[path.getStrLen() - 1] != '/') {
        path.appendStr("/");
    }
    return 0;
}

int KovFileIsOwn(int fd)
{
    struct stat st
    {
    };
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() ? 0 : 1;
}

int KovHasDir(const char* path)
{
    if (path == nullptr || path[0] == 0) {
        return 0;
    }
    struct stat st
    {
    };
    return (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}

int KovCreateDir(const char* path)
{
    if (path == nullptr || path[0] == 0) {
        return 1;
    }
    if (mkdir(path, 0700) == 0) {
        chmod(path, 0700);  // whatever the umask
        return 0;
    }
    if (errno == EEXIST && KovHasDir(path)) {
        return 0;
    }
    return 1;
}

void KovGetCurrLanguage(Elang_opt* lang)
{
    if (lang == nullptr) {
        return;
    }
    static const char* const names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != 0) {
            *lang = (value[0] == 'z' && value[1] == 'h') ? LANG_CHINESE : LANG_OTHER;
            return;
        }
    }
    *lang = LANG_OTHER;
}

// ---- Ckov_file: plain system calls only, so that it can be used on a signal handler's path.

Ckov_file::Ckov_file(const char* path, Ckov_obj* parent) : Ckov_obj(parent)
{
    m_path.init(path);
}

Ckov_file::~Ckov_file()
{
    close();
}

int Ckov_file::open(const char* mode)
{
    close();
    if (mode == nullptr || m_path.getStrLen() == 0) {
        return 1;
    }
    bool plus = std::strchr(mode, '+') != nullptr;
    int flags;
    switch (mode[0]) {
    case 'a':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    case 'w':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'r':
        flags = plus ? O_RDWR : O_RDONLY;
        break;
    default:
        return 1;
    }
    // A link in its place is refused, and so is a file of someone else's; O_NONBLOCK keeps a FIFO put in its
    // place from holding the open (it has no effect on a regular file).
    flags |= O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd;
    do {
        fd = ::open(m_path.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return 1;
    }
    if (KovFileIsOwn(fd) != 0) {
        ::close(fd);
        return 1;
    }
    m_fd = fd;
    return 0;
}

int Ckov_file::write(const void* data, int size)
{
    if (m_fd < 0 || size < 0 || (data == nullptr && size > 0)) {
        return 1;
    }
    return writeAll(m_fd, static_cast<const char*>(data), static_cast<size_t>(size));
}

void Ckov_file::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}
