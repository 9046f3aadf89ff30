// How long the local hosts window takes to open and to sort a large table: bench_list_model [rows] [rounds].
//
// Fills an in-memory tbl_host with rows (default 100 000) of mixed names (one in a hundred below an IDN domain), IPv4
// and IPv6 addresses and descriptions,
// then, on Qt's offscreen platform, times the window's first show (read, sort, size), a reload (what every change
// does) and a sort by each column, the order turning each round. Prints the median and the worst of the rounds in ms.
#include "db/db.h"
#include "db/db_host.h"
#include "ui/ui_host.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

static void fill_hosts(int rows)
{
    char host[DNS_NAME_SIZE];
    char addr[DNS_ADDR_SIZE];
    char desc[DB_DESC_SIZE];
    std::srand(7);
    for (int i = 0; i < rows; ++i) {
        const int r = std::rand();
        std::snprintf(host, sizeof host, "%s%d.%s.lan", (r & 1) != 0 ? "Host" : "nas", r % 100000,
                      (i % 100) == 0 ? "xn--bcher-kva" : "home");
        if ((i % 5) == 0) {
            std::snprintf(addr, sizeof addr, "fd00::%x:%x", (r >> 8) & 0xffff, i & 0xffff);
        } else {
            std::snprintf(addr, sizeof addr, "10.%d.%d.%d", (r >> 16) & 0xff, (r >> 8) & 0xff, i & 0xff);
        }
        std::snprintf(desc, sizeof desc, "room %d", r % 977);
        ldb_host_set(cacheDB, host, addr, desc);
    }
}

static void report(const char* what, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    std::printf("%-28s median %7.1f ms   worst %7.1f ms\n", what, ms[ms.size() / 2], ms.back());
}

static std::vector<double> timed(int rounds, const std::function<void()>& fn)
{
    std::vector<double> out;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        fn();
        QApplication::processEvents();
        out.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    return out;
}

int main(int argc, char** argv)
{
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    cacheDB = new (std::nothrow) Clocal_db(":memory:");
    if (cacheDB == nullptr || !cacheDB->isOpen() || rows <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_list_model [rows] [rounds]\n");
        return 1;
    }
    cache_db_create_tables();
    fill_hosts(rows);

    std::vector<double> open;
    for (int i = 0; i < rounds; ++i) {
        Cfrm_host win(nullptr);
        open.push_back(timed(1, [&] { win.show(); }).front());
        if (i + 1 == rounds) {
            std::printf("%d rows shown\n", win.rowCount());
            report("open (read, sort, size)", open);
            report("reload", timed(rounds, [&] { win.reload(); }));
            QTreeView* view = win.recordView();
            const char* names[] = {"host", "address", "description"};
            for (int c = 0; c < 3; ++c) {
                // One sort per round, the order turning each time; the first round of a column also makes its keys.
                int round = 0;
                const std::string what = std::string("sort by ") + names[c];
                report(what.c_str(), timed(rounds, [&] {
                           view->sortByColumn(c, (round++ % 2) == 0 ? Qt::DescendingOrder : Qt::AscendingOrder);
                       }));
            }
        }
    }
    return 0;
}
