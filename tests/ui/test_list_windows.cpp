// The local hosts and DoT servers windows: load order, Add / Edit / Delete through their dialogs, messages, cuts,
// keys, and that a server change reaches the very next server handed out.
#include "common/test_dbs.h"
#include "common/test_home.h"
#include "db/db.h"
#include "db/db_dot.h"
#include "db/db_host.h"
#include "platform/dns/dns_tls_client.h"
#include "ui/ui_comm.h"
#include "ui/ui_dot.h"
#include "ui/ui_host.h"
#include "ui_test_util.h"

#include <QAction>
#include <QDateTime>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include <cstring>
#include <string>
#include <vector>

class TestListWindows : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        quietOffscreenWarnings();
        test_make_home();
    }
    void init() { QVERIFY(test_dbs_open() == 0); }
    void cleanup()
    {
        stopModalWatches();
        test_dbs_close();
    }

    void hostsListedByReversedNameThenAddress();
    void hostAddEditDeleteThroughTheDialog();
    void hostDialogRefusesMissingFields_data();
    void hostDialogRefusesMissingFields();
    void editOrDeleteWithoutRowWarns();
    void hostTextsCutToTheirWidths();
    void duplicateKeyShownTwiceUntilNextShow();
    void keysAndDoubleClick();
    void storeFailureClosesDialogQuietly();
    void dotAddEditDelete();
    void dotChangeReachesNextServer();
    void dotBlankAddressListedButNeverUsed();
    void dotHealthTexts();
    void dotHealthRefreshKeepsTheSelection();
};

// The rows' texts, joined by '|', of the first columns columns (all when -1).
static QStringList rowsOf(QWidget* win, int columns = -1)
{
    auto* view = win->findChild<QTreeView*>("recordView");
    QStringList out;
    if (view == nullptr || view->model() == nullptr) {
        return out;
    }
    QAbstractItemModel* m = view->model();
    for (int r = 0; r < m->rowCount(); ++r) {
        QStringList cells;
        const int n = columns < 0 ? m->columnCount() : columns;
        for (int c = 0; c < n; ++c) {
            cells << m->index(r, c).data().toString();
        }
        out << cells.join('|');
    }
    return out;
}

static QStringList headersOf(QWidget* win)
{
    QAbstractItemModel* m = win->findChild<QTreeView*>("recordView")->model();
    QStringList out;
    for (int c = 0; c < m->columnCount(); ++c) {
        out << m->headerData(c, Qt::Horizontal).toString();
    }
    return out;
}

static void selectRow(QWidget* win, int row)
{
    auto* view = win->findChild<QTreeView*>("recordView");
    view->setCurrentIndex(view->model()->index(row, 0));
}

// Shortcuts act only in the active window; the offscreen platform hands activation back late after a dialog.
static void makeActive(QWidget* win)
{
    QApplication::setActiveWindow(win);
    QTRY_VERIFY(QApplication::activeWindow() == win);
}

static void trigger(QWidget* win, const char* action)
{
    win->findChild<QAction*>(action)->trigger();
}

// Shows the window again, as after the user closed it, so it reloads from the in-memory table.
static void reshow(QWidget* win)
{
    win->hide();
    win->show();
}

static QStringList dbRows(Clocal_db* db, const char* sql, int columns)
{
    QStringList out;
    for (const std::string& row : test_db_rows(db, sql, columns)) {
        out << QString::fromStdString(row);
    }
    return out;
}

static const char* kHostRows = "select host, ipaddr, description from tbl_host order by host, ipaddr";
static const char* kDotRows = "select servAddr, description from tbl_dot order by servAddr";

void TestListWindows::hostsListedByReversedNameThenAddress()
{
    for (const char* host : {"tv.home.lan", "nas.home.lan", "home.lan", "printer.office"}) {
        QCOMPARE(db_host_set(host, "192.168.1.2", ""), 0);
    }
    QCOMPARE(db_host_set("home.lan", "192.168.1.9", "nine"), 0);
    QCOMPARE(db_host_set("home.lan", "192.168.1.10", "ten"), 0);

    Cfrm_host win(nullptr);
    QCOMPARE(win.windowTitle(), QString("Local host"));
    QCOMPARE(headersOf(&win), QStringList({"Host", "IP address", "Description"}));
    win.show();
    // The domain stands before the names below it; addresses in text order, so .10 before .9.
    QCOMPARE(rowsOf(&win),
             QStringList({"printer.office|192.168.1.2|", "home.lan|192.168.1.10|ten", "home.lan|192.168.1.2|",
                          "home.lan|192.168.1.9|nine", "nas.home.lan|192.168.1.2|", "tv.home.lan|192.168.1.2|"}));
    auto* view = win.findChild<QTreeView*>("recordView");
    QVERIFY(!view->rootIsDecorated());
    QCOMPARE(view->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(!view->header()->sectionsMovable());
}

void TestListWindows::hostAddEditDeleteThroughTheDialog()
{
    Cfrm_host win(nullptr);
    win.show();
    QVERIFY(rowsOf(&win).isEmpty());

    struct Cadd
    {
        const char* host;
        const char* addr;
        const char* desc;
    };
    for (const Cadd& a : {Cadd{"nas.home.lan", "192.168.1.5", "storage"}, Cadd{"nas.home.lan", "192.168.1.6", ""},
                          Cadd{"a.lan", "10.0.0.1", "first by name"}}) {
        auto ran = whenModal<Cdlg_host>([a](Cdlg_host* dlg) {
            QVERIFY(field(dlg, "editHost")->isEnabled());
            QVERIFY(field(dlg, "editAddr")->isEnabled());
            QVERIFY(field(dlg, "editHost")->text().isEmpty());  // nothing left from the last run
            setField(dlg, "editHost", a.host);
            setField(dlg, "editAddr", a.addr);
            setField(dlg, "editDesc", a.desc);
            pressButton(dlg, QDialogButtonBox::Ok);
        });
        trigger(&win, "actAdd");
        QVERIFY(*ran);
    }
    // A new row stands last until the window is shown again.
    QCOMPARE(rowsOf(&win), QStringList({"nas.home.lan|192.168.1.5|storage", "nas.home.lan|192.168.1.6|",
                                        "a.lan|10.0.0.1|first by name"}));
    reshow(&win);
    QCOMPARE(rowsOf(&win).first(), QString("a.lan|10.0.0.1|first by name"));
    const QStringList stored = {"a.lan|10.0.0.1|first by name", "nas.home.lan|192.168.1.5|storage",
                                "nas.home.lan|192.168.1.6|"};
    QCOMPARE(dbRows(cacheDB, kHostRows, 3), stored);
    QCOMPARE(dbRows(localDB, kHostRows, 3), stored);

    // Edit the second address of nas.home.lan: the key is locked, only its description changes.
    selectRow(&win, 2);
    auto ran = whenModal<Cdlg_host>([](Cdlg_host* dlg) {
        QVERIFY(!field(dlg, "editHost")->isEnabled());
        QVERIFY(!field(dlg, "editAddr")->isEnabled());
        QVERIFY(field(dlg, "editDesc")->isEnabled());
        QCOMPARE(field(dlg, "editHost")->text(), QString("nas.home.lan"));
        QCOMPARE(field(dlg, "editAddr")->text(), QString("192.168.1.6"));
        setField(dlg, "editDesc", "backup port");
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actEdit");
    QVERIFY(*ran);
    QCOMPARE(rowsOf(&win).at(2), QString("nas.home.lan|192.168.1.6|backup port"));
    QCOMPARE(dbRows(cacheDB, kHostRows, 3),
             QStringList({"a.lan|10.0.0.1|first by name", "nas.home.lan|192.168.1.5|storage",
                          "nas.home.lan|192.168.1.6|backup port"}));

    // Cancel changes nothing.
    ran = whenModal<Cdlg_host>([](Cdlg_host* dlg) {
        setField(dlg, "editDesc", "not this");
        pressButton(dlg, QDialogButtonBox::Cancel);
    });
    trigger(&win, "actEdit");
    QVERIFY(*ran);
    QCOMPARE(rowsOf(&win).at(2), QString("nas.home.lan|192.168.1.6|backup port"));

    // Delete removes that pair only, from the view and from both tables.
    selectRow(&win, 1);
    trigger(&win, "actDelete");
    QCOMPARE(rowsOf(&win), QStringList({"a.lan|10.0.0.1|first by name", "nas.home.lan|192.168.1.6|backup port"}));
    const QStringList left = {"a.lan|10.0.0.1|first by name", "nas.home.lan|192.168.1.6|backup port"};
    QCOMPARE(dbRows(cacheDB, kHostRows, 3), left);
    QCOMPARE(dbRows(localDB, kHostRows, 3), left);
    char addr[44] = {};
    QCOMPARE(cache_host_query("nas.home.lan", addr), 0);
    QCOMPARE(QByteArray(addr), QByteArray("192.168.1.6"));
}

void TestListWindows::hostDialogRefusesMissingFields_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("addr");
    QTest::addColumn<QString>("message");
    QTest::newRow("no host") << ""
                             << "192.168.1.5"
                             << "Please configure 'Host'.";
    QTest::newRow("no address") << "nas.home.lan"
                                << ""
                                << "Please configure 'IP address'.";
    QTest::newRow("neither: host first") << ""
                                         << ""
                                         << "Please configure 'Host'.";
}

void TestListWindows::hostDialogRefusesMissingFields()
{
    QFETCH(QString, host);
    QFETCH(QString, addr);
    QFETCH(QString, message);
    Cfrm_host win(nullptr);
    win.show();
    std::shared_ptr<Cbox_seen> seen;
    auto ran = whenModal<Cdlg_host>([&](Cdlg_host* dlg) {
        setField(dlg, "editHost", host);
        setField(dlg, "editAddr", addr);
        seen = closeNextBox();
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QVERIFY(seen && seen->shown);
    QCOMPARE(seen->title, QString("Invalid parameter"));
    QCOMPARE(seen->text, message);
    QCOMPARE(win.dialog()->result(), int(QDialog::Rejected));
    QVERIFY(rowsOf(&win).isEmpty());
    QVERIFY(dbRows(cacheDB, kHostRows, 3).isEmpty());
}

void TestListWindows::editOrDeleteWithoutRowWarns()
{
    Cfrm_host hosts(nullptr);
    Cfrm_dot dots(nullptr);
    for (QWidget* win : {static_cast<QWidget*>(&hosts), static_cast<QWidget*>(&dots)}) {
        win->show();
        for (const char* act : {"actEdit", "actDelete"}) {
            auto seen = closeNextBox();
            trigger(win, act);
            QVERIFY2(seen->shown, act);
            QCOMPARE(seen->title, QString("Wrong operation"));
            QCOMPARE(seen->text, QString("No record is selected"));
        }
    }
}

void TestListWindows::hostTextsCutToTheirWidths()
{
    Cfrm_host win(nullptr);
    win.show();
    const QString host = QString(300, 'h');
    const QString addr = QString(50, '1');
    const QString desc = QString(70, 'd');
    auto ran = whenModal<Cdlg_host>([&](Cdlg_host* dlg) {
        setField(dlg, "editHost", host);
        setField(dlg, "editAddr", addr);
        setField(dlg, "editDesc", desc);
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    const QString cut = host.left(255) + "|" + addr.left(43) + "|" + desc.left(63);
    QCOMPARE(rowsOf(&win), QStringList({cut}));
    QCOMPARE(dbRows(localDB, kHostRows, 3), QStringList({cut}));

    // The cut counts bytes: 200 two-byte letters are cut to 255 bytes, inside the 128th letter.
    ran = whenModal<Cdlg_host>([&](Cdlg_host* dlg) {
        setField(dlg, "editHost", QString(200, QChar(0xe9)));
        setField(dlg, "editAddr", "10.0.0.1");
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QCOMPARE(QByteArray(win.dialog()->hostBuf()).size(), 255);
}

void TestListWindows::duplicateKeyShownTwiceUntilNextShow()
{
    QCOMPARE(db_host_set("home.lan", "192.168.1.1", "old"), 0);
    Cfrm_host win(nullptr);
    win.show();
    auto ran = whenModal<Cdlg_host>([](Cdlg_host* dlg) {
        setField(dlg, "editHost", "home.lan");
        setField(dlg, "editAddr", "192.168.1.1");
        setField(dlg, "editDesc", "new");
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QCOMPARE(rowsOf(&win), QStringList({"home.lan|192.168.1.1|old", "home.lan|192.168.1.1|new"}));
    QCOMPARE(dbRows(cacheDB, kHostRows, 3), QStringList({"home.lan|192.168.1.1|new"}));
    reshow(&win);
    QCOMPARE(rowsOf(&win), QStringList({"home.lan|192.168.1.1|new"}));
}

void TestListWindows::keysAndDoubleClick()
{
    QCOMPARE(db_host_set("home.lan", "192.168.1.1", ""), 0);
    QCOMPARE(db_host_set("nas.home.lan", "192.168.1.5", ""), 0);
    Cfrm_host win(nullptr);
    win.show();
    makeActive(&win);
    auto* view = win.findChild<QTreeView*>("recordView");

    auto ran = whenModal<Cdlg_host>([](Cdlg_host* dlg) {
        QVERIFY(field(dlg, "editHost")->isEnabled());  // Add
        pressButton(dlg, QDialogButtonBox::Cancel);
    });
    QTest::keyClick(view, Qt::Key_A);
    QVERIFY2(*ran, "\"A\" opens Add");

    // The shortcuts act while the list window is the active one; a closed dialog hands activation back.
    makeActive(&win);
    selectRow(&win, 1);
    ran = whenModal<Cdlg_host>([](Cdlg_host* dlg) {
        QCOMPARE(field(dlg, "editHost")->text(), QString("nas.home.lan"));  // Edit of the current row
        pressButton(dlg, QDialogButtonBox::Cancel);
    });
    QTest::keyClick(view, Qt::Key_E);
    QVERIFY2(*ran, "\"E\" opens Edit");

    const QRect cell = view->visualRect(view->model()->index(0, 0));
    ran = whenModal<Cdlg_host>([](Cdlg_host* dlg) {
        QCOMPARE(field(dlg, "editHost")->text(), QString("home.lan"));
        pressButton(dlg, QDialogButtonBox::Cancel);
    });
    // A real double-click is a click, then the double-click event.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QVERIFY2(*ran, "a double-click edits the row");

    makeActive(&win);
    selectRow(&win, 0);
    QTest::keyClick(view, Qt::Key_Delete);
    QCOMPARE(rowsOf(&win), QStringList({"nas.home.lan|192.168.1.5|"}));
}

void TestListWindows::storeFailureClosesDialogQuietly()
{
    QCOMPARE(db_host_set("home.lan", "192.168.1.1", ""), 0);
    Cfrm_host win(nullptr);
    win.show();
    // A blank host passes the dialog's own check (it is not empty) but the store refuses it: no message, no row.
    auto seen = closeNextBox();
    auto ran = whenModal<Cdlg_host>([](Cdlg_host* dlg) {
        setField(dlg, "editHost", "   ");
        setField(dlg, "editAddr", "192.168.1.7");
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QVERIFY(!seen->shown);
    QCOMPARE(win.dialog()->result(), int(QDialog::Rejected));
    QCOMPARE(rowsOf(&win), QStringList({"home.lan|192.168.1.1|"}));

    // With the in-memory database gone, Delete fails and the row stays.
    test_dbs_close();
    selectRow(&win, 0);
    trigger(&win, "actDelete");
    QCOMPARE(rowsOf(&win), QStringList({"home.lan|192.168.1.1|"}));
}

void TestListWindows::dotAddEditDelete()
{
    QCOMPARE(db_dot_set("9.9.9.9", "nine"), 0);
    QCOMPARE(db_dot_set("1.1.1.1", "one"), 0);
    Cfrm_dot win(nullptr);
    QCOMPARE(win.windowTitle(), QString("Public DoT server"));
    QCOMPARE(headersOf(&win), QStringList({"DoT server address", "Description", "State", "Last error", "RTT ms",
                                           "Answered", "Failed", "Certificate expires"}));
    win.show();
    QCOMPARE(rowsOf(&win, 2), QStringList({"1.1.1.1|one", "9.9.9.9|nine"}));

    auto seen = std::make_shared<Cbox_seen>();
    auto ran = whenModal<Cdlg_dot>([&seen](Cdlg_dot* dlg) {
        seen = closeNextBox();
        pressButton(dlg, QDialogButtonBox::Ok);  // address empty
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QCOMPARE(seen->title, QString("Invalid parameter"));
    QCOMPARE(seen->text, QString("Please configure 'DoT server address'."));

    const QString longAddr = QString("dot.") + QString(56, 'x');  // 60 characters
    ran = whenModal<Cdlg_dot>([&](Cdlg_dot* dlg) {
        QVERIFY(field(dlg, "editServAddr")->isEnabled());
        setField(dlg, "editServAddr", longAddr);
        setField(dlg, "editDesc", "long");
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QCOMPARE(rowsOf(&win, 2).last(), longAddr.left(55) + "|long");

    selectRow(&win, 1);
    ran = whenModal<Cdlg_dot>([](Cdlg_dot* dlg) {
        QVERIFY(!field(dlg, "editServAddr")->isEnabled());
        QCOMPARE(field(dlg, "editServAddr")->text(), QString("9.9.9.9"));
        setField(dlg, "editDesc", "quad nine");
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actEdit");
    QVERIFY(*ran);
    QCOMPARE(rowsOf(&win, 2).at(1), QString("9.9.9.9|quad nine"));

    selectRow(&win, 0);
    trigger(&win, "actDelete");
    const QStringList left = {"9.9.9.9|quad nine", longAddr.left(55) + "|long"};
    QCOMPARE(rowsOf(&win, 2), left);
    QCOMPARE(dbRows(cacheDB, kDotRows, 2), left);
    QCOMPARE(dbRows(localDB, kDotRows, 2), left);
}

void TestListWindows::dotChangeReachesNextServer()
{
    QCOMPARE(db_dot_set("1.1.1.1", ""), 0);
    char server[56] = {};
    QCOMPARE(cache_dot_get(server), 0);
    QCOMPARE(QByteArray(server), QByteArray("1.1.1.1"));

    Cfrm_dot win(nullptr);
    win.show();
    auto ran = whenModal<Cdlg_dot>([](Cdlg_dot* dlg) {
        setField(dlg, "editServAddr", "9.9.9.9");
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    selectRow(&win, 0);  // 1.1.1.1
    trigger(&win, "actDelete");
    QCOMPARE(rowsOf(&win, 2), QStringList({"9.9.9.9|"}));
    QCOMPARE(cache_dot_get(server), 0);
    QCOMPARE(QByteArray(server), QByteArray("9.9.9.9"));

    selectRow(&win, 0);
    trigger(&win, "actDelete");
    QCOMPARE(cache_dot_get(server), 8);  // no server left: the query is given up
}

void TestListWindows::dotBlankAddressListedButNeverUsed()
{
    Cfrm_dot win(nullptr);
    win.show();
    auto ran = whenModal<Cdlg_dot>([](Cdlg_dot* dlg) {
        setField(dlg, "editServAddr", "   ");
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    reshow(&win);
    QCOMPARE(rowsOf(&win, 2), QStringList({"   |"}));
    char server[56] = {};
    QCOMPARE(cache_dot_get(server), 8);
    selectRow(&win, 0);
    trigger(&win, "actDelete");  // the store refuses a blank address: the row stays
    QCOMPARE(rowsOf(&win, 2), QStringList({"   |"}));
}

QTEST_MAIN(TestListWindows)
#include "test_list_windows.moc"

void TestListWindows::dotHealthTexts()
{
    QCOMPARE(VeskDotHealthTexts(nullptr).state, QString("not asked yet"));
    QVERIFY(VeskDotHealthTexts(nullptr).answered.isEmpty());
    const int64_t at = QDateTime(QDate(2026, 12, 21), QTime(14, 5, 9)).toMSecsSinceEpoch();
    Cdot_health h;
    h.state = DOT_HEALTH_ANSWERING;
    h.srttMs = 42;
    h.answers = 7;
    h.failures = 2;
    h.lastReason = DOT_FAIL_TIMEOUT;
    std::strcpy(h.lastDetail, "no answer in 1500 ms");
    h.lastErrorAt = at;
    h.certNotAfter = QDateTime(QDate(2027, 3, 1), QTime(12, 0)).toSecsSinceEpoch();
    Cdot_health_texts t = VeskDotHealthTexts(&h);
    QCOMPARE(t.state, QString("answering"));
    QCOMPARE(t.lastError, QString("timed out (no answer in 1500 ms) at 14:05:09"));
    QCOMPARE(t.rtt, QString("42"));
    QCOMPARE(t.answered, QString("7"));
    QCOMPARE(t.failed, QString("2"));
    QCOMPARE(t.certExpiry, QString("2027-03-01"));
    h.state = DOT_HEALTH_FAILING;
    h.failingSince = at;
    QCOMPARE(VeskDotHealthTexts(&h).state, QString("failing since 14:05:09"));
    h.state = DOT_HEALTH_BACKING_OFF;
    h.backoffUntil = at + 61000;
    QCOMPARE(VeskDotHealthTexts(&h).state, QString("backing off until 14:06:10"));
    h.srttMs = -1;  // never answered: no round trip, no certificate
    h.certNotAfter = 0;
    t = VeskDotHealthTexts(&h);
    QVERIFY(t.rtt.isEmpty());
    QVERIFY(t.certExpiry.isEmpty());
}

void TestListWindows::dotHealthRefreshKeepsTheSelection()
{
    QCOMPARE(db_dot_set("192.0.2.1", "a"), 0);
    QCOMPARE(db_dot_set("192.0.2.2", "b"), 0);
    Cfrm_dot win(nullptr);
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    auto* view = win.findChild<QTreeView*>("recordView");
    view->setCurrentIndex(view->model()->index(1, 0));
    QCOMPARE(rowsOf(&win, 3), QStringList({"192.0.2.1|a|not asked yet", "192.0.2.2|b|not asked yet"}));
    win.refreshHealth();
    QTest::qWait(1100);  // the window's own refresh ran at least once
    QCOMPARE(win.selectedRow(), 1);
    QCOMPARE(rowsOf(&win, 3).size(), 2);
}
