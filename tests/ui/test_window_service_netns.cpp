// The main window with the real service behind it, inside a private network namespace (root only): the first
// show starts the service on port 53, a later show starts nothing new, a query's road ends in the log pane, and a
// flood of queries leaves the window repainting with bounded memory.
//
// The service threads never stop, so this program ends with _exit once the tests have run, instead of tearing
// down the statics those threads still use.
#include "common/dot_test_server.h"
#include "common/netns.h"
#include "common/test_home.h"
#include "common/test_rss.h"
#include "db/db.h"
#include "db/db_dot.h"
#include "db/db_host.h"
#include "log/log.h"
#include "service/vesk_stats.h"
#include "ui/ui_main.h"
#include "ui/ui_queries.h"
#include "ui/ui_start.h"
#include "ui/ui_stats.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

static int threadCount()
{
    return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// A DNS query for name, type A, class IN.
static std::vector<unsigned char> makeQuery(uint16_t id, const char* name)
{
    std::vector<unsigned char> q = {
        static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    const char* p = name;
    while (*p != 0) {
        const char* dot = p;
        while (*dot != 0 && *dot != '.') {
            ++dot;
        }
        q.push_back(static_cast<unsigned char>(dot - p));
        q.insert(q.end(), p, dot);
        p = *dot == '.' ? dot + 1 : dot;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

static int udpTo53(sockaddr_in* to)
{
    *to = {};
    to->sin_family = AF_INET;
    to->sin_port = htons(53);
    to->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return socket(AF_INET, SOCK_DGRAM, 0);
}

class Cpaint_counter : public QObject
{
public:
    int paints = 0;
    bool eventFilter(QObject* obj, QEvent* ev) override
    {
        if (ev->type() == QEvent::Paint) {
            ++paints;
        }
        return QObject::eventFilter(obj, ev);
    }
};

class TestServiceWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstShowStartsTheServiceOnce();
    void queryEndsInThePane();
    void statusBarCountsEachSource();
    void queriesViewShowsEachAnswer();
    void floodKeepsTheWindowDrawingWithBoundedMemory();

private:
    QString pane() const { return m_win->findChild<QPlainTextEdit*>("logPane")->toPlainText(); }
    Cfrm_main* m_win = nullptr;
    std::unique_ptr<Cdot_test_server> m_dot;  // the one DoT server, on 127.0.0.1:853
};

void TestServiceWindow::initTestCase()
{
    if (!test_in_private_netns()) {
        QSKIP("needs root (CAP_SYS_ADMIN) to run in a private network namespace on port 53");
    }
    test_make_home();
    Cdot_test_server::caFile();  // sets SSL_CERT_FILE before any DoT client reads it
    Cdot_test_server::Options opts;
    opts.port = 853;
    m_dot.reset(new Cdot_test_server(opts));
    QCOMPARE(m_dot->start(), 0);
    init_db();
    for (const char* addr : {"1.1.1.1", "223.5.5.5", "223.6.6.6"}) {
        db_dot_del(addr);  // the first-start servers
    }
    QCOMPARE(db_dot_set("127.0.0.1", "test DoT"), 0);
    QCOMPARE(db_host_set("printer.office", "192.168.1.2", ""), 0);
    // As main does: the window is kept in mainWin and is the log's view before it is first shown.
    m_win = new Cfrm_main(nullptr);
    mainWin = m_win;
    setLogView(m_win);
}

void TestServiceWindow::firstShowStartsTheServiceOnce()
{
    const int before = threadCount();
    m_win->show();
    QTRY_VERIFY_WITH_TIMEOUT(pane().contains("Local DNS server is running at port 53."), 10000);
    const int running = threadCount();
    QVERIFY(running > before);
    m_win->hide();
    m_win->show();
    QCOMPARE(threadCount(), running);
}

void TestServiceWindow::queryEndsInThePane()
{
    sockaddr_in to;
    const int fd = udpTo53(&to);
    QVERIFY(fd >= 0);
    const std::vector<unsigned char> q = makeQuery(0x1234, "printer.office");
    QVERIFY(sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0);
    pollfd pfd = {fd, POLLIN, 0};
    QVERIFY(poll(&pfd, 1, 5000) == 1);
    unsigned char answer[512];
    QVERIFY(recv(fd, answer, sizeof(answer), 0) > 12);
    close(fd);
    QCOMPARE(int(answer[0]), 0x12);
    QCOMPARE(int(answer[1]), 0x34);
    QTRY_VERIFY_WITH_TIMEOUT(pane().contains("query domain 'printer.office'"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(pane().contains("local host: '192.168.1.2'"), 10000);
    // The second show started no second service: one start-up line only.
    QCOMPARE(pane().count("Local DNS server is running at port"), 1);
}

// Sends one query and waits for its answer; true when one came.
static bool askOnce(uint16_t id, const char* name)
{
    sockaddr_in to;
    const int fd = udpTo53(&to);
    if (fd < 0) {
        return false;
    }
    const std::vector<unsigned char> q = makeQuery(id, name);
    bool answered = false;
    if (sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0) {
        pollfd pfd = {fd, POLLIN, 0};
        unsigned char answer[512];
        answered = poll(&pfd, 1, 10000) == 1 && recv(fd, answer, sizeof(answer), 0) > 12;
    }
    close(fd);
    return answered;
}

void TestServiceWindow::statusBarCountsEachSource()
{
    for (auto* c : {&veskStats.queries, &veskStats.local, &veskStats.cached, &veskStats.upstream, &veskStats.stale,
                    &veskStats.servfail, &veskStats.dropped, &veskStats.refreshed}) {
        c->store(0);
    }
    uint16_t id = 0x2000;
    for (int i = 0; i < 3; ++i) {
        QVERIFY(askOnce(id++, "printer.office"));  // local hosts
    }
    QVERIFY(askOnce(id++, "far.example"));  // upstream, then cached
    for (int i = 0; i < 2; ++i) {
        QVERIFY(askOnce(id++, "far.example"));
    }
    auto* listen = m_win->findChild<QLabel*>("statusListen");
    auto* counts = m_win->findChild<QLabel*>("statusCounts");
    auto* upstream = m_win->findChild<QLabel*>("statusUpstream");
    QTRY_COMPARE_WITH_TIMEOUT(
        counts->text(), QString("queries 6: local hosts 3, cache 2, upstream 1, rule servers 0, SERVFAIL 0, dropped 0"),
        5000);
    QCOMPARE(listen->text(), QString("listening on 127.0.0.1 and ::1 port 53"));
    QVERIFY2(upstream->text().startsWith("1 of 1 DoT servers answering, median round trip "),
             qPrintable(upstream->text()));
}

// The row of the newest record for name in the Queries view, as its column texts; empty when there is none.
static QStringList queryRow(Cquery_model* model, const char* name)
{
    for (int row = 0; row < model->rowCount(); ++row) {
        const Cvesk_query_rec* r = model->recordAt(row);
        if (std::strcmp(r->name, name) == 0) {
            QStringList cells;
            for (int c = QCOL_CLIENT; c < QCOL_MS; ++c) {
                cells << model->data(model->index(row, c), Qt::DisplayRole).toString();
            }
            return cells;
        }
    }
    return QStringList();
}

void TestServiceWindow::queriesViewShowsEachAnswer()
{
    auto* tabs = m_win->findChild<QTabWidget*>("centralTabs");
    QCOMPARE(tabs->currentIndex(), 0);  // the log stays the first tab and the one shown
    QCOMPARE(tabs->tabText(1), QString("&Queries"));
    QCOMPARE(tabs->tabText(2), QString("&Statistics"));
    Cquery_model* model = m_win->queriesView()->model();
    model->clear();
    Cdot_test_rule gone;
    gone.rcode = 3;
    m_dot->setRule("gone.example", gone);
    Cdot_test_rule idn;
    idn.addrs = {"192.0.2.77"};
    m_dot->setRule("xn--bcher-kva.example", idn);
    Cdot_test_rule broken;
    broken.kind = DOT_ANS_GARBAGE;
    m_dot->setRule("broken.example", broken);
    uint16_t id = 0x3000;
    for (const char* name : {"printer.office", "xn--bcher-kva.example", "xn--bcher-kva.example", "gone.example",
                             "nothing.invalid", "broken.example"}) {
        QVERIFY2(askOnce(id++, name), name);
    }
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 6, 5000);
    const std::pair<const char*, QStringList> rows[] = {
        {"printer.office", {"127.0.0.1 UDP", "printer.office", "A", "192.168.1.2", "local host"}},
        {"gone.example", {"127.0.0.1 UDP", "gone.example", "A", "NXDOMAIN", "127.0.0.1"}},
        {"nothing.invalid", {"127.0.0.1 UDP", "nothing.invalid", "A", "NXDOMAIN", "local host"}},
        {"broken.example", {"127.0.0.1 UDP", "broken.example", "A", "SERVFAIL", "SERVFAIL of ours"}},
    };
    for (const auto& [name, cells] : rows) {
        QCOMPARE(queryRow(model, name), cells);
    }
    // The IDN in Unicode: asked of the DoT server first, then answered from the cache (the newer row on top).
    for (int row : {3, 4}) {
        QCOMPARE(QString::fromUtf8(model->recordAt(row)->name), QString("xn--bcher-kva.example"));
        QCOMPARE(model->data(model->index(row, QCOL_NAME), Qt::DisplayRole).toString(), QString("bücher.example"));
        QCOMPARE(model->data(model->index(row, QCOL_RESULT), Qt::DisplayRole).toString(), QString("192.0.2.77"));
    }
    QCOMPARE(model->data(model->index(3, QCOL_BY), Qt::DisplayRole).toString(), QString("cache"));
    QCOMPARE(model->data(model->index(4, QCOL_BY), Qt::DisplayRole).toString(), QString("127.0.0.1"));

    // The same records counted by minute for the Statistics tab: two local hosts (printer.office, nothing.invalid),
    // one cache, two DoT answers, one SERVFAIL of ours.
    uint32_t kinds[STATS_KINDS] = {};
    for (const Cquery_stats::Counts& c :
         m_win->statsView()->stats().perMinute(QDateTime::currentMSecsSinceEpoch(), 2)) {
        for (int k = 0; k < STATS_KINDS; ++k) {
            kinds[k] += c[static_cast<size_t>(k)];
        }
    }
    QVERIFY(kinds[VESK_BY_LOCAL] >= 2 && kinds[VESK_BY_CACHE] >= 1 && kinds[VESK_BY_DOT] >= 2);
    QVERIFY(kinds[VESK_BY_SERVFAIL] >= 1);

    // The window's filter box narrows the rows, and the export writes exactly those.
    auto* filter = m_win->findChild<QLineEdit*>("logFilter");
    filter->setText("NXDOMAIN");
    QCOMPARE(model->rowCount(), 2);
    QTemporaryDir dir;
    QString why;
    const QString path = dir.filePath("queries.csv");
    QCOMPARE(model->exportTo(path, QUERY_CSV, &why), 2);
    QProcess py;
    py.start("python3", {"-c",
                         "import csv,sys\n"
                         "for r in csv.reader(open(sys.argv[1],newline='')): print(r[2], r[4], r[5])",
                         path});
    QVERIFY(py.waitForFinished(20000));
    QCOMPARE(
        QString::fromUtf8(py.readAllStandardOutput()),
        QString("name result answered by\nnothing.invalid NXDOMAIN local host\ngone.example NXDOMAIN 127.0.0.1\n"));
    filter->clear();
    QCOMPARE(model->rowCount(), 6);

    // A window that does not take the records for a while: the service's buffer fills, the rest are dropped and
    // counted, never waited for, and the view says so.
    auto* timer = m_win->findChild<QTimer*>("queryTimer");
    timer->stop();
    const uint64_t droppedBefore = m_win->queriesView()->droppedTotal();
    for (int i = 0; i < VESK_QUERY_QUEUE + 100; ++i) {
        QVERIFY(askOnce(static_cast<uint16_t>(id++), "printer.office"));
    }
    timer->start();
    QTRY_VERIFY_WITH_TIMEOUT(m_win->queriesView()->droppedTotal() >= droppedBefore + 100, 5000);
    QVERIFY2(m_win->findChild<QLabel*>("queriesNote")->text().contains("records dropped"),
             qPrintable(m_win->findChild<QLabel*>("queriesNote")->text()));
}

void TestServiceWindow::floodKeepsTheWindowDrawingWithBoundedMemory()
{
    Cpaint_counter counter;
    m_win->findChild<QPlainTextEdit*>("logPane")->viewport()->installEventFilter(&counter);
    const long rssBefore = test_rss_kib();
    constexpr int kQueries = 30000;  // two log lines each
    std::atomic<bool> done{false};
    std::atomic<int> answers{0};
    std::atomic<int> total{0};
    std::thread flood([&]() {
        sockaddr_in to;
        const int fd = udpTo53(&to);
        if (fd < 0) {
            done = true;
            return;
        }
        fcntl(fd, F_SETFL, O_NONBLOCK);
        unsigned char buf[512];
        QElapsedTimer clock;
        clock.start();
        // At least kQueries and at least one second (so the window has to draw several times under it), at most
        // 20 seconds.
        int sent = 0;
        for (int i = 0; (i < kQueries || clock.elapsed() < 1000) && clock.elapsed() < 20000; ++i, ++sent) {
            const std::vector<unsigned char> q = makeQuery(static_cast<uint16_t>(i), "printer.office");
            sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            while (recv(fd, buf, sizeof(buf), 0) > 0) {
                ++answers;
            }
            if (i % 64 == 63) {  // keep the service's socket buffer from overflowing, not its queue from filling
                pollfd pfd = {fd, POLLIN, 0};
                poll(&pfd, 1, 5);
            }
        }
        pollfd pfd = {fd, POLLIN, 0};
        while (poll(&pfd, 1, 500) == 1 && recv(fd, buf, sizeof(buf), 0) > 0) {
            ++answers;
        }
        close(fd);
        total = sent;
        done = true;
    });
    int maxPending = 0;
    long rssMax = rssBefore;
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        maxPending = qMax(maxPending, m_win->pendingLogLines());
        rssMax = qMax(rssMax, test_rss_kib());
    }
    flood.join();
    const int paintsDuringFlood = counter.paints;
    const qint64 floodMs = clock.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(m_win->pendingLogLines(), 0, 20000);
    const int paneLines = m_win->findChild<QPlainTextEdit*>("logPane")->document()->blockCount();
    qInfo("flood: %d queries, %d answers in %lld ms; pane repainted %d times; most lines waiting %d; "
          "pane lines %d; RSS %ld KiB before, %ld KiB at most",
          total.load(), answers.load(), static_cast<long long>(floodMs), paintsDuringFlood, maxPending, paneLines,
          rssBefore, rssMax);
    QVERIFY(answers > 0);
    QVERIFY(paintsDuringFlood > 1);  // the window kept drawing while the lines poured in
    QVERIFY(maxPending <= Cfrm_main::MaxLogLines);
    QVERIFY(m_win->queriesView()->model()->rowCount() <= Cquery_model::MaxRows);
    qInfo("flood: %d query rows, %llu records dropped", m_win->queriesView()->model()->rowCount(),
          static_cast<unsigned long long>(m_win->queriesView()->droppedTotal()));
    QVERIFY(paneLines <= Cfrm_main::MaxLogLines);
#if defined(__SANITIZE_ADDRESS__)
    qInfo("memory bound not checked: AddressSanitizer keeps freed memory in quarantine");
#else
    QVERIFY2(rssMax - rssBefore < 64 * 1024, "memory grew by 64 MiB or more during the flood");
#endif
}

int main(int argc, char** argv)
{
    const char* why = "";
    if (test_enter_private_netns(&why) != 0) {
        std::fprintf(stderr, "note: no private network namespace (%s); the tests are skipped\n", why);
    }
    QApplication app(argc, argv);
    TestServiceWindow tests;
    const int rc = QTest::qExec(&tests, argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
}

#include "test_window_service_netns.moc"
