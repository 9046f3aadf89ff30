// A platform plugin anyone could write: named through QT_QPA_PLATFORM_PLUGIN_PATH, it runs its own code as soon as
// the window toolkit loads it, before the program does anything. It tries to bind a port below 1024 and writes
// what happened, with the process's capability sets, to $BRELLUM_PROBE_OUT; then it ends the process.
#include <QObject>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void probe_on_load()
{
    const char* outPath = std::getenv("BRELLUM_PROBE_OUT");
    FILE* out = outPath != nullptr ? std::fopen(outPath, "w") : nullptr;
    if (out == nullptr) {
        _exit(3);
    }
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof(line), status) != nullptr) {
        if (std::strncmp(line, "Cap", 3) == 0) {
            std::fputs(line, out);
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(80);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0) {
        std::fputs("bind 80: bound\n", out);
    } else {
        std::fprintf(out, "bind 80: %s\n", std::strerror(errno));
    }
    std::fclose(out);
    _exit(0);
}

}  // namespace

class Cport_probe_plugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE "port_probe.json")
};

#include "port_probe_plugin.moc"
