// The local hosts and DoT servers windows: sorting, Add / Edit / Delete through their dialogs, refusals that keep
// what was typed, duplicates, confirmed deletes, focus and keys, hosts-file import and export, and that a server
// change reaches the very next server handed out.
#include "common/test_dbs.h"
#include "common/test_home.h"
#include "db/db.h"
#include "db/db_dot.h"
#include "db/db_host.h"
#include "platform/upstream/dns_tls_client.h"
#include "ui/ui_comm.h"
#include "ui/ui_dot.h"
#include "ui/ui_host.h"
#include "ui/ui_list_model.h"
#include "ui_test_util.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include <cstring>
#include <string>
#include <tuple>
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

    void hostsSortedByNameThenAddressAndByHeader();
    void hostsListedAsTyped();
    void sortKeys();
    void hostAddEditDeleteThroughTheDialog();
    void hostDialogRefusalKeepsTextAndFocus_data();
    void hostDialogRefusalKeepsTextAndFocus();
    void rowCommandsGreyedOutWithoutSelection();
    void cellsCutOnCharacterBoundaries();
    void duplicateAddLeavesOneRow();  // also one differing only in letter case
    void deleteAsksFirst();
    void failedDeleteOrStoreKeepsTheRow();
    void dialogFocusAndTabOrder();
    void keysAndDoubleClick();
    void importAndExportHostsFiles();
    void importCancelledOrRefusedChangesNothing();
    void dotAddEditDelete();
    void dotChangeReachesNextServer();
    void dotBlankAddressRefusedAndOldOneKept();
    void dotHealthTexts();
    void dotHealthRefreshKeepsTheSelection();
    void dotColumnsFitTheOpeningWidth();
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
    view->selectionModel()->setCurrentIndex(view->model()->index(row, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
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

// Answers the next question with Yes and then closes the message box that follows it (what the command said).
static std::shared_ptr<std::shared_ptr<Cbox_seen>> yesThenClose()
{
    auto after = std::make_shared<std::shared_ptr<Cbox_seen>>(std::make_shared<Cbox_seen>());
    whenModal<QMessageBox>([after](QMessageBox* box) {
        *after = closeNextBox();
        box->button(QMessageBox::Yes)->click();
    });
    return after;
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

// Adds one local host through the window's Add dialog, as typed.
static void addHost(Cfrm_host* win, const QString& host, const QString& addr, const QString& desc)
{
    auto ran = whenModal<Cdlg_host>([=](Cdlg_host* dlg) {
        setField(dlg, "editHost", host);
        setField(dlg, "editAddr", addr);
        setField(dlg, "editDesc", desc);
        pressButton(dlg, QDialogButtonBox::Ok);
        if (dlg->isVisible()) {
            pressButton(dlg, QDialogButtonBox::Cancel);  // refused: leave it
        }
    });
    trigger(win, "actAdd");
    QVERIFY(*ran);
}

void TestListWindows::hostsSortedByNameThenAddressAndByHeader()
{
    for (const char* host : {"tv.home.lan", "nas.home.lan", "Home.lan", "printer.office"}) {
        QCOMPARE(db_host_set(host, "192.168.1.2", ""), 0);
    }
    QCOMPARE(db_host_set("home.lan", "192.168.1.9", "nine"), 0);
    QCOMPARE(db_host_set("home.lan", "192.168.1.10", "ten"), 0);

    Cfrm_host win(nullptr);
    QCOMPARE(win.windowTitle(), QString("Local host"));
    QCOMPARE(headersOf(&win), QStringList({"Host", "IP address", "Description"}));
    win.show();
    // By name without regard to case, then by address.
    QCOMPARE(rowsOf(&win),
             QStringList({"Home.lan|192.168.1.2|", "home.lan|192.168.1.9|nine", "home.lan|192.168.1.10|ten",
                          "nas.home.lan|192.168.1.2|", "printer.office|192.168.1.2|", "tv.home.lan|192.168.1.2|"}));
    auto* view = win.findChild<QTreeView*>("recordView");
    QVERIFY(!view->rootIsDecorated());
    QCOMPARE(view->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(!view->header()->sectionsMovable());

    // A click on a header sorts by that column, a second click the other way; a reload keeps the order.
    auto clickHeader = [view](int section) {
        QHeaderView* header = view->header();
        const QPoint at(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    };
    clickHeader(2);
    QCOMPARE(rowsOf(&win).first(), QString("Home.lan|192.168.1.2|"));  // empty descriptions first
    QCOMPARE(rowsOf(&win).last(), QString("home.lan|192.168.1.10|ten"));
    clickHeader(2);
    QCOMPARE(rowsOf(&win).first(), QString("home.lan|192.168.1.10|ten"));
    win.reload();
    QCOMPARE(rowsOf(&win).first(), QString("home.lan|192.168.1.10|ten"));

    // The list's keys are named where people look for them.
    QCOMPARE(win.findChild<QAction*>("actAdd")->toolTip(), QString("Add (A)"));
    QCOMPARE(win.findChild<QAction*>("actEdit")->toolTip(), QString("Edit (E)"));
    QCOMPARE(win.findChild<QAction*>("actDelete")->toolTip(), QString("Delete (Del)"));
}

void TestListWindows::hostsListedAsTyped()
{
    const char* rows[][2] = {
        {"xn--bcher-kva.lan", "192.168.1.100"},
        {"ad10019.lan", "192.168.1.20"},
        {"ad1002.lan", "10.0.0.1"},
        {"nas.lan", "fe80::1"},
        {"nas.lan", "192.168.1.100"},
        {"nas.lan", "::1"},
        {"nas.lan", "192.168.1.20"},
        {"nas.lan", "10.0.0.2"},
    };
    for (const auto& row : rows) {
        QCOMPARE(db_host_set(row[0], row[1], ""), 0);
    }
    Cfrm_host win(nullptr);
    win.show();
    // Names in natural order and in Unicode; one name's addresses by their bytes, IPv4 before IPv6.
    QCOMPARE(rowsOf(&win, 2),
             QStringList({"ad1002.lan|10.0.0.1", "ad10019.lan|192.168.1.20",
                          QString::fromUtf8("b\u00fccher.lan|192.168.1.100"), "nas.lan|10.0.0.2",
                          "nas.lan|192.168.1.20", "nas.lan|192.168.1.100", "nas.lan|::1", "nas.lan|fe80::1"}));
    auto* view = win.findChild<QTreeView*>("recordView");
    const QModelIndex idn = view->model()->index(2, 0);
    QCOMPARE(idn.data(Qt::ToolTipRole).toString(), QString("xn--bcher-kva.lan"));  // the stored form
    QCOMPARE(win.getItemValue(2, 0), QString("xn--bcher-kva.lan"));                // what edit and delete use

    // By address: the bytes, then the names.
    view->sortByColumn(1, Qt::AscendingOrder);
    QCOMPARE(rowsOf(&win, 2), QStringList({"ad1002.lan|10.0.0.1", "nas.lan|10.0.0.2", "ad10019.lan|192.168.1.20",
                                           "nas.lan|192.168.1.20", QString::fromUtf8("b\u00fccher.lan|192.168.1.100"),
                                           "nas.lan|192.168.1.100", "nas.lan|::1", "nas.lan|fe80::1"}));
    // A sort keeps the selected row selected, wherever it moves.
    selectRow(&win, 0);
    view->sortByColumn(1, Qt::DescendingOrder);
    QCOMPARE(win.selectedKey(), QStringList({"ad1002.lan", "10.0.0.1"}));
    QCOMPARE(win.selectedRow(), 7);
}

void TestListWindows::sortKeys()
{
    // Each pair in order: the first sorts strictly before the second.
    const std::tuple<int, const char*, const char*> before[] = {
        {VESK_COL_TEXT, "ad1002", "ad10019"},       // digit runs by value
        {VESK_COL_TEXT, "a2b", "A10b"},             // and without regard to case
        {VESK_COL_TEXT, "host", "host1"},           // a prefix first
        {VESK_COL_TEXT, "a.b", "a1"},               // punctuation before digits
        {VESK_COL_TEXT, "x9", "xa"},                // digits before letters
        {VESK_COL_ADDRESS, "9.9.9.9", "10.0.0.1"},  // addresses by bytes
        {VESK_COL_ADDRESS, "255.255.255.255", "::"},
        {VESK_COL_ADDRESS, "::1", "::ffff:1.2.3.4"},
        {VESK_COL_ADDRESS, "fe80::1", "dns.example"},  // not an address: after them
        {VESK_COL_ADDRESS, "192.0.2.1#a.example", "192.0.2.1#b.example"},
        {VESK_COL_NUMBER, "", "-3"},  // blank first
        {VESK_COL_NUMBER, "-3", "2"},
        {VESK_COL_NUMBER, "9", "10"},
        {VESK_COL_NUMBER, "99999999999", "n/a"},
    };
    auto key = [](int kind, const QString& text) {
        return kind == VESK_COL_ADDRESS  ? VeskAddressKey(text)
               : kind == VESK_COL_NUMBER ? VeskNumberKey(text)
                                         : VeskNaturalKey(text);
    };
    for (const auto& [kind, a, b] : before) {
        QVERIFY2(key(kind, a) < key(kind, b), a);
    }
    QCOMPARE(VeskNaturalKey("Host007"), VeskNaturalKey("host7"));  // equal keys: the stored texts decide
    QCOMPARE(VeskNameShown("xn--bcher-kva.lan"), QString::fromUtf8("b\u00fccher.lan"));
    QCOMPARE(VeskNameShown("xn--zz.lan"), QString("xn--zz.lan"));  // not decodable: as stored
}

void TestListWindows::hostAddEditDeleteThroughTheDialog()
{
    Cfrm_host win(nullptr);
    win.show();
    QVERIFY(rowsOf(&win).isEmpty());

    auto ran = whenModal<Cdlg_host>([](Cdlg_host* dlg) {
        QCOMPARE(dlg->windowTitle(), QString("Add local host"));
        QVERIFY(field(dlg, "editHost")->isEnabled());
        QVERIFY(field(dlg, "editHost")->text().isEmpty());
        setField(dlg, "editHost", " nas.home.lan. ");  // blanks and the final dot go
        setField(dlg, "editAddr", " 192.168.1.5 ");
        setField(dlg, "editDesc", "storage");
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    addHost(&win, "nas.home.lan", "fd00::5", "");
    addHost(&win, "café.lan", "10.0.0.1", "first by name");
    // Re-read after each change: sorted as shown, and the new row selected.
    const QStringList stored = {"nas.home.lan|192.168.1.5|storage", "nas.home.lan|fd00::5|",
                                "xn--caf-dma.lan|10.0.0.1|first by name"};
    QCOMPARE(rowsOf(&win),
             QStringList({QString::fromUtf8("caf\u00e9.lan|10.0.0.1|first by name"), stored.at(0), stored.at(1)}));
    QCOMPARE(win.selectedKey(), QStringList({"xn--caf-dma.lan", "10.0.0.1"}));
    QCOMPARE(dbRows(cacheDB, kHostRows, 3), stored);
    QCOMPARE(dbRows(localDB, kHostRows, 3), stored);
    char addr[44] = {};
    QCOMPARE(cache_host_query("xn--caf-dma.lan", addr), 0);

    // Edit: the key is locked, only the description changes.
    selectRow(&win, 2);
    ran = whenModal<Cdlg_host>([](Cdlg_host* dlg) {
        QCOMPARE(dlg->windowTitle(), QString("Edit local host"));
        QVERIFY(!field(dlg, "editHost")->isEnabled());
        QVERIFY(!field(dlg, "editAddr")->isEnabled());
        QCOMPARE(field(dlg, "editAddr")->text(), QString("fd00::5"));
        setField(dlg, "editDesc", "v6");
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actEdit");
    QVERIFY(*ran);
    QCOMPARE(rowsOf(&win).at(2), QString("nas.home.lan|fd00::5|v6"));
    QCOMPARE(win.selectedKey(), QStringList({"nas.home.lan", "fd00::5"}));

    ran = whenModal<Cdlg_host>([](Cdlg_host* dlg) {
        setField(dlg, "editDesc", "not this");
        pressButton(dlg, QDialogButtonBox::Cancel);
    });
    trigger(&win, "actEdit");
    QVERIFY(*ran);
    QCOMPARE(rowsOf(&win).at(2), QString("nas.home.lan|fd00::5|v6"));

    // An international name is edited as shown; its stored form stays the key.
    selectRow(&win, 0);
    ran = whenModal<Cdlg_host>([](Cdlg_host* dlg) {
        QCOMPARE(field(dlg, "editHost")->text(), QString::fromUtf8("caf\u00e9.lan"));
        setField(dlg, "editDesc", "by name");
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actEdit");
    QVERIFY(*ran);
    QCOMPARE(rowsOf(&win).at(0), QString::fromUtf8("caf\u00e9.lan|10.0.0.1|by name"));

    // Delete, once confirmed, removes that pair only, from the view and both tables.
    selectRow(&win, 1);
    auto asked = answerNextBox(QMessageBox::Yes);
    trigger(&win, "actDelete");
    QVERIFY(asked->shown);
    QCOMPARE(asked->text, QString("Delete local host 'nas.home.lan' (192.168.1.5)?"));
    const QStringList left = {"nas.home.lan|fd00::5|v6", "xn--caf-dma.lan|10.0.0.1|by name"};
    QCOMPARE(rowsOf(&win), QStringList({QString::fromUtf8("caf\u00e9.lan|10.0.0.1|by name"), left.at(0)}));
    QCOMPARE(dbRows(cacheDB, kHostRows, 3), left);
    QCOMPARE(dbRows(localDB, kHostRows, 3), left);
}

void TestListWindows::hostDialogRefusalKeepsTextAndFocus_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("addr");
    QTest::addColumn<QString>("desc");
    QTest::addColumn<QString>("fault");  // the field that gets the focus
    QTest::addColumn<QString>("message");
    QTest::newRow("no host") << ""
                             << "192.168.1.5"
                             << ""
                             << "editHost"
                             << "Please configure 'Host'.";
    QTest::newRow("blank host") << "   "
                                << "192.168.1.5"
                                << ""
                                << "editHost"
                                << "Please configure 'Host'.";
    QTest::newRow("no address") << "nas.home.lan"
                                << ""
                                << ""
                                << "editAddr"
                                << "Please configure 'IP address'.";
    QTest::newRow("neither: host first") << ""
                                         << ""
                                         << ""
                                         << "editHost"
                                         << "Please configure 'Host'.";
    QTest::newRow("space in name") << "my host.lan"
                                   << "192.168.1.5"
                                   << ""
                                   << "editHost"
                                   << "'Host': ' ' cannot";
    QTest::newRow("address as name") << "192.168.1.50"
                                     << "forgot the name"
                                     << ""
                                     << "editHost"
                                     << "'Host': '192.168.1.50' is an IP address";
    QTest::newRow("label too long") << QString(64, 'h') << "192.168.1.5"
                                    << ""
                                    << "editHost"
                                    << "at most 63";
    QTest::newRow("bad address") << "nas.home.lan"
                                 << "999.1.1.1"
                                 << ""
                                 << "editAddr"
                                 << "'IP address': '999.1.1.1'";
    QTest::newRow("address with port") << "nas.home.lan"
                                       << "10.0.0.1:80"
                                       << ""
                                       << "editAddr"
                                       << "without a port";
    QTest::newRow("long description") << "nas.home.lan"
                                      << "10.0.0.1" << QString(64, 'd') << "editDesc"
                                      << "'Description': A description may be at most 63 bytes";
    // The field's text reaches the checks whole: a NUL inside would otherwise cut the name to "nas".
    QTest::newRow("NUL in name") << QString::fromUtf8("nas\0.lan", 8) << "10.0.0.1"
                                 << ""
                                 << "editHost"
                                 << "control character";
    QTest::newRow("escape in description") << "nas.home.lan"
                                           << "10.0.0.1"
                                           << "storage\x1b[2J"
                                           << "editDesc"
                                           << "control character";
}

void TestListWindows::hostDialogRefusalKeepsTextAndFocus()
{
    QFETCH(QString, host);
    QFETCH(QString, addr);
    QFETCH(QString, desc);
    QFETCH(QString, fault);
    QFETCH(QString, message);
    Cfrm_host win(nullptr);
    win.show();
    std::shared_ptr<Cbox_seen> seen;
    auto ran = whenModal<Cdlg_host>([&](Cdlg_host* dlg) {
        setField(dlg, "editHost", host);
        setField(dlg, "editAddr", addr);
        setField(dlg, "editDesc", desc);
        seen = closeNextBox();
        pressButton(dlg, QDialogButtonBox::Ok);
        QVERIFY(dlg->isVisible());  // still open, everything as typed
        QCOMPARE(field(dlg, "editHost")->text(), host);
        QCOMPARE(field(dlg, "editAddr")->text(), addr);
        QCOMPARE(field(dlg, "editDesc")->text(), desc);
        QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(field(dlg, fault.toUtf8().constData())));
        pressButton(dlg, QDialogButtonBox::Cancel);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QVERIFY(seen && seen->shown);
    QCOMPARE(seen->title, QString("Invalid parameter"));
    QVERIFY2(seen->text.startsWith(message) || seen->text.contains(message), qPrintable(seen->text));
    QVERIFY(rowsOf(&win).isEmpty());
    QVERIFY(dbRows(cacheDB, kHostRows, 3).isEmpty());
}

void TestListWindows::rowCommandsGreyedOutWithoutSelection()
{
    QCOMPARE(db_host_set("home.lan", "192.168.1.1", ""), 0);
    QCOMPARE(db_host_set("nas.home.lan", "192.168.1.5", ""), 0);
    QCOMPARE(db_dot_set("9.9.9.9", ""), 0);
    Cfrm_host hosts(nullptr);
    Cfrm_dot dots(nullptr);
    for (Cfrm_list* win : {static_cast<Cfrm_list*>(&hosts), static_cast<Cfrm_list*>(&dots)}) {
        win->show();
        auto enabled = [win](const char* act) { return win->findChild<QAction*>(act)->isEnabled(); };
        auto* view = win->findChild<QTreeView*>("recordView");
        QVERIFY(enabled("actAdd"));
        QVERIFY(!enabled("actEdit"));
        QVERIFY(!enabled("actDelete"));
        // A row that only holds the focus, unselected, is not acted on; its keys open nothing.
        view->selectionModel()->setCurrentIndex(view->model()->index(0, 0), QItemSelectionModel::NoUpdate);
        QVERIFY(!enabled("actEdit"));
        makeActive(win);
        auto opened = closeNextBox();
        QTest::keyClick(view, Qt::Key_Delete);
        QTest::qWait(50);
        QVERIFY(!opened->shown);
        stopModalWatches();
        // The first arrow key selects that current row rather than moving past it.
        QTest::keyClick(view, Qt::Key_Down);
        QCOMPARE(view->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(view->selectionModel()->selectedRows().first().row(), 0);
        QVERIFY(enabled("actEdit"));
        QVERIFY(enabled("actDelete"));
        // A reload that loses the row greys them out again.
        view->selectionModel()->clearSelection();
        QVERIFY(!enabled("actEdit"));
        // From code, a command without a row still says so rather than acting on nothing.
        auto seen = closeNextBox();
        trigger(win, "actEdit");
        QCOMPARE(seen->text, QString("No record is selected"));
        QVERIFY(rowsOf(win).size() >= 1);
    }
    // Deleting the selected row leaves nothing selected, and the commands greyed out.
    selectRow(&hosts, 0);
    yesThenClose();
    trigger(&hosts, "actDelete");
    QCOMPARE(rowsOf(&hosts), QStringList({"nas.home.lan|192.168.1.5|"}));
    QVERIFY(!hosts.findChild<QAction*>("actDelete")->isEnabled());
}

void TestListWindows::cellsCutOnCharacterBoundaries()
{
    // 200 two-byte letters into 256 bytes: 127 whole letters (254 bytes), never half of the 128th.
    char buf[256];
    VeskCellToBuf(QString(200, QChar(0xe9)), buf, sizeof(buf));
    QCOMPARE(QByteArray(buf).size(), 254);
    QCOMPARE(QString::fromUtf8(buf), QString(127, QChar(0xe9)));
    char small[8];
    QCOMPARE(KovCopyQStr(small, QString("ab") + QChar(0x20ac) + QChar(0x20ac), 7), 0);  // 2 + 3 + 3 bytes
    QCOMPARE(QString::fromUtf8(small), QString("ab") + QChar(0x20ac));
}

void TestListWindows::duplicateAddLeavesOneRow()
{
    QCOMPARE(db_host_set("home.lan", "192.168.1.1", "old"), 0);
    Cfrm_host win(nullptr);
    win.show();
    const auto typeTwin = [](Cdlg_host* dlg, const char* desc) {
        setField(dlg, "editHost", "home.lan");
        setField(dlg, "editAddr", "192.168.1.1");
        setField(dlg, "editDesc", desc);
    };
    // Offered the change, declined: the dialog stays; the same description again: it is already there.
    std::shared_ptr<Cbox_seen> offer;
    std::shared_ptr<Cbox_seen> same;
    auto ran = whenModal<Cdlg_host>([&](Cdlg_host* dlg) {
        typeTwin(dlg, "new");
        offer = answerNextBox(QMessageBox::No);
        pressButton(dlg, QDialogButtonBox::Ok);
        QVERIFY(dlg->isVisible());
        typeTwin(dlg, "old");
        same = closeNextBox();
        pressButton(dlg, QDialogButtonBox::Ok);
        QVERIFY(dlg->isVisible());
        pressButton(dlg, QDialogButtonBox::Cancel);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QVERIFY(offer->shown);
    QVERIFY2(offer->text.contains("already there, with the description 'old'"), qPrintable(offer->text));
    QVERIFY(same->shown);
    QCOMPARE(same->text, QString("Local host 'home.lan' (192.168.1.1) is already there."));
    QCOMPARE(rowsOf(&win), QStringList({"home.lan|192.168.1.1|old"}));

    // Accepted: one row, in the list and the table, with the new description.
    ran = whenModal<Cdlg_host>([&](Cdlg_host* dlg) {
        typeTwin(dlg, "new");
        offer = answerNextBox(QMessageBox::Yes);
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QCOMPARE(win.dialog()->result(), int(QDialog::Accepted));
    QCOMPARE(rowsOf(&win), QStringList({"home.lan|192.168.1.1|new"}));
    QCOMPARE(dbRows(cacheDB, kHostRows, 3), QStringList({"home.lan|192.168.1.1|new"}));
    QCOMPARE(dbRows(localDB, kHostRows, 3), QStringList({"home.lan|192.168.1.1|new"}));

    // Only the letter case differs: the same name to every lookup, so it is offered as the row already there,
    // spelt as stored, and a Yes changes that row instead of adding a second one.
    ran = whenModal<Cdlg_host>([&](Cdlg_host* dlg) {
        setField(dlg, "editHost", "HOME.Lan");
        setField(dlg, "editAddr", "192.168.1.1");
        setField(dlg, "editDesc", "upper");
        offer = answerNextBox(QMessageBox::Yes);
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QVERIFY2(offer->text.startsWith("Local host 'home.lan' (192.168.1.1) is already there, with the description 'new'"),
             qPrintable(offer->text));
    QCOMPARE(dbRows(cacheDB, kHostRows, 3), QStringList({"home.lan|192.168.1.1|upper"}));
    QCOMPARE(dbRows(localDB, kHostRows, 3), QStringList({"home.lan|192.168.1.1|upper"}));
    QCOMPARE(win.selectedKey(), QStringList({"home.lan", "192.168.1.1"}));
    // Another address under that name is a new row, whatever its case.
    addHost(&win, "HOME.Lan", "192.168.1.2", "");
    QCOMPARE(rowsOf(&win, 2), QStringList({"home.lan|192.168.1.1", "HOME.Lan|192.168.1.2"}));
}

void TestListWindows::deleteAsksFirst()
{
    QCOMPARE(db_host_set("home.lan", "192.168.1.1", ""), 0);
    Cfrm_host win(nullptr);
    win.show();
    selectRow(&win, 0);
    auto asked = answerNextBox(QMessageBox::No);
    trigger(&win, "actDelete");
    QVERIFY(asked->shown);
    QCOMPARE(asked->title, QString("Delete local host"));
    QCOMPARE(rowsOf(&win), QStringList({"home.lan|192.168.1.1|"}));
    QCOMPARE(dbRows(cacheDB, kHostRows, 3), QStringList({"home.lan|192.168.1.1|"}));
}

void TestListWindows::failedDeleteOrStoreKeepsTheRow()
{
    QCOMPARE(db_host_set("home.lan", "192.168.1.1", ""), 0);
    Cfrm_host win(nullptr);
    win.show();
    // With the in-memory database gone, neither a delete nor a store can succeed: both say so, nothing moves.
    test_dbs_close();
    selectRow(&win, 0);
    auto said = yesThenClose();
    trigger(&win, "actDelete");
    QVERIFY((*said)->shown);
    QCOMPARE((*said)->title, QString("Not deleted"));
    QCOMPARE(rowsOf(&win), QStringList({"home.lan|192.168.1.1|"}));

    std::shared_ptr<Cbox_seen> seen;
    auto ran = whenModal<Cdlg_host>([&](Cdlg_host* dlg) {
        setField(dlg, "editHost", "nas.home.lan");
        setField(dlg, "editAddr", "192.168.1.5");
        seen = closeNextBox();
        pressButton(dlg, QDialogButtonBox::Ok);
        QVERIFY(dlg->isVisible());
        pressButton(dlg, QDialogButtonBox::Cancel);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QVERIFY(seen->shown);
    QVERIFY2(seen->text.contains("could not be stored"), qPrintable(seen->text));
    QCOMPARE(rowsOf(&win), QStringList({"home.lan|192.168.1.1|"}));
}

// The widget Tab moves to from w, as Qt's focus chain gives it (labels and locked fields are passed over).
static QWidget* nextTab(QWidget* w)
{
    QWidget* next = w->nextInFocusChain();
    while (next != w && !(next->isEnabled() && (next->focusPolicy() & Qt::TabFocus))) {
        next = next->nextInFocusChain();
    }
    return next;
}

void TestListWindows::dialogFocusAndTabOrder()
{
    QCOMPARE(db_host_set("home.lan", "192.168.1.1", "router"), 0);
    Cfrm_host win(nullptr);
    win.show();
    auto ran = whenModal<Cdlg_host>([](Cdlg_host* dlg) {
        QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(field(dlg, "editHost")));
        auto* box = dlg->findChild<QDialogButtonBox*>("buttonBox");
        const QList<QWidget*> order = {field(dlg, "editHost"),
                                       field(dlg, "editAddr"),
                                       field(dlg, "editDesc"),
                                       box->button(QDialogButtonBox::Ok),
                                       box->button(QDialogButtonBox::Cancel),
                                       field(dlg, "editHost")};
        for (int i = 0; i + 1 < order.size(); ++i) {
            QCOMPARE(nextTab(order.at(i)), order.at(i + 1));
        }
        // Enter in a field is Ok.
        setField(dlg, "editHost", "nas.home.lan");
        setField(dlg, "editAddr", "192.168.1.5");
        QTest::keyClick(field(dlg, "editAddr"), Qt::Key_Return);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QCOMPARE(win.dialog()->result(), int(QDialog::Accepted));
    QCOMPARE(rowsOf(&win).size(), 2);

    // Editing: the key is locked, so typing starts in the description; Escape is Cancel.
    selectRow(&win, 0);
    ran = whenModal<Cdlg_host>([](Cdlg_host* dlg) {
        QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(field(dlg, "editDesc")));
        setField(dlg, "editDesc", "changed");
        QTest::keyClick(field(dlg, "editDesc"), Qt::Key_Escape);
    });
    trigger(&win, "actEdit");
    QVERIFY(*ran);
    QCOMPARE(win.dialog()->result(), int(QDialog::Rejected));
    QCOMPARE(rowsOf(&win).first(), QString("home.lan|192.168.1.1|router"));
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
        QCOMPARE(field(dlg, "editHost")->text(), QString("nas.home.lan"));  // Edit of the selected row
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
    auto asked = answerNextBox(QMessageBox::Yes);
    QTest::keyClick(view, Qt::Key_Delete);
    QVERIFY2(asked->shown, "Delete asks");
    QCOMPARE(rowsOf(&win), QStringList({"nas.home.lan|192.168.1.5|"}));
}

void TestListWindows::importAndExportHostsFiles()
{
    QCOMPARE(db_host_set("nas.home.lan", "192.168.1.21", "kept"), 0);
    Cfrm_host win(nullptr);
    win.show();
    const QString fixture = QString::fromLocal8Bit(qgetenv("BRELLUM_TEST_DATA")) + "/hosts_import.txt";
    auto summary = closeNextBox();
    QVERIFY(win.importFile(fixture));
    QVERIFY(summary->shown);
    QVERIFY2(summary->text.contains("6 added, 2 already there, 13 skipped."), qPrintable(summary->text));
    QVERIFY2(summary->text.contains("Skipped 6: loopback address (lines 2, 3 and 4)."), qPrintable(summary->text));
    QCOMPARE(rowsOf(&win).size(), 7);
    const QStringList table = dbRows(cacheDB, kHostRows, 3);

    // Export, then import into empty databases: the same table.
    const QString out = QString::fromStdString(test_make_home()) + "/exported-hosts";
    auto written = closeNextBox();
    QVERIFY(win.exportFile(out));
    QCOMPARE(written->text, QString("7 local hosts written to '%1'.").arg(out));
    QCOMPARE(Cfrm_host::exportDefaultPath(QDate(2026, 12, 21)), QDir::homePath() + "/hosts-2026-12-21");
    QFile file(out);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readLine().startsWith("# "));
    file.close();
    QVERIFY(test_dbs_open() == 0);
    summary = closeNextBox();
    QVERIFY(win.importFile(out));
    QVERIFY2(summary->text.contains("7 added, 0 already there, 0 skipped."), qPrintable(summary->text));
    QCOMPARE(dbRows(cacheDB, kHostRows, 3), table);
    QCOMPARE(dbRows(localDB, kHostRows, 3), table);
    QCOMPARE(rowsOf(&win).size(), 7);

    // A file that cannot be read says so and changes nothing.
    auto warned = closeNextBox();
    QVERIFY(!win.importFile(out + ".missing"));
    QVERIFY(warned->shown);
    QCOMPARE(dbRows(cacheDB, kHostRows, 3), table);
}

void TestListWindows::importCancelledOrRefusedChangesNothing()
{
    QCOMPARE(db_host_set("nas.home.lan", "192.168.1.21", "kept"), 0);
    Cfrm_host win(nullptr);
    win.show();
    const QStringList table = dbRows(cacheDB, kHostRows, 3);
    const QString home = QString::fromStdString(test_make_home());

    // Cancel in the progress dialog, parented to the window, while a long list is being imported.
    QFile list(home + "/long-list");
    QVERIFY(list.open(QIODevice::WriteOnly));
    for (int i = 0; i < 200000; ++i) {
        list.write(
            QString("10.%1.%2.%3 h%4.import.lan\n").arg(i / 65536).arg(i / 256 % 256).arg(i % 256).arg(i).toUtf8());
    }
    list.close();
    bool parented = false;
    auto cancelled = whenModal<QProgressDialog>([&](QProgressDialog* progress) {
        parented = progress->parentWidget() == &win;
        auto* cancel = progress->findChild<QPushButton*>();
        QVERIFY(cancel != nullptr);
        cancel->click();
    });
    QVERIFY(!win.importFile(list.fileName()));
    QVERIFY(*cancelled);
    QVERIFY(parented);
    QCOMPARE(dbRows(cacheDB, kHostRows, 3), table);
    QCOMPARE(dbRows(localDB, kHostRows, 3), table);
    QCOMPARE(rowsOf(&win).size(), 1);

    // A file far too large is refused at once, its size named.
    QFile big(home + "/sparse-1g");
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.resize(1024LL * 1024 * 1024));
    big.close();
    auto warned = closeNextBox();
    QVERIFY(!win.importFile(big.fileName()));
    QVERIFY(warned->shown);
    QVERIFY2(warned->text.contains("It is 1.0 GiB (1073741824 bytes)"), qPrintable(warned->text));
    QCOMPARE(dbRows(cacheDB, kHostRows, 3), table);
}

void TestListWindows::dotAddEditDelete()
{
    QCOMPARE(db_dot_set("9.9.9.9", "nine"), 0);
    QCOMPARE(db_dot_set("1.1.1.1", "one"), 0);
    Cfrm_dot win(nullptr);
    QCOMPARE(win.windowTitle(), QString("Public DoT server"));
    QCOMPARE(headersOf(&win), QStringList({"Server", "Description", "State", "Last error", "RTT ms", "Answered",
                                           "Failed", "Cert. expires"}));
    win.show();
    QCOMPARE(rowsOf(&win, 2), QStringList({"1.1.1.1|one", "9.9.9.9|nine"}));

    // Each refusal names the fault, keeps the text and leaves the focus in the address.
    std::vector<std::pair<QString, QString>> refused = {{"", "Please configure 'DoT server address'."},
                                                        {"999.1.1.1", "is not a server"},
                                                        {"1.1.1.1:853", "no port"},
                                                        {"tls://1.1.1.1", "no scheme"},
                                                        {"not a server", "is not a server"},
                                                        {"dot." + QString(56, 'x'), "at most 55"}};
    std::vector<std::shared_ptr<Cbox_seen>> seen;
    auto ran = whenModal<Cdlg_dot>([&](Cdlg_dot* dlg) {
        QCOMPARE(dlg->windowTitle(), QString("Add DoT server"));
        for (const auto& r : refused) {
            setField(dlg, "editServAddr", r.first);
            seen.push_back(closeNextBox());
            pressButton(dlg, QDialogButtonBox::Ok);
            QVERIFY(dlg->isVisible());
            QCOMPARE(field(dlg, "editServAddr")->text(), r.first);
            QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(field(dlg, "editServAddr")));
        }
        setField(dlg, "editServAddr", " 192.0.2.53#dns.example.net ");
        setField(dlg, "editDesc", "by name");
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QCOMPARE(seen.size(), refused.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        QVERIFY2(seen[i]->shown && seen[i]->text.contains(refused[i].second), qPrintable(seen[i]->text));
    }
    QCOMPARE(rowsOf(&win, 2), QStringList({"1.1.1.1|one", "9.9.9.9|nine", "192.0.2.53#dns.example.net|by name"}));

    selectRow(&win, 1);
    ran = whenModal<Cdlg_dot>([](Cdlg_dot* dlg) {
        QCOMPARE(dlg->windowTitle(), QString("Edit DoT server"));
        QVERIFY(!field(dlg, "editServAddr")->isEnabled());
        QCOMPARE(field(dlg, "editServAddr")->text(), QString("9.9.9.9"));
        setField(dlg, "editDesc", "quad nine");
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actEdit");
    QVERIFY(*ran);
    QCOMPARE(rowsOf(&win, 2).at(1), QString("9.9.9.9|quad nine"));

    selectRow(&win, 0);
    auto asked = answerNextBox(QMessageBox::Yes);
    trigger(&win, "actDelete");
    QCOMPARE(asked->text, QString("Delete DoT server '1.1.1.1'?"));
    const QStringList left = {"192.0.2.53#dns.example.net|by name", "9.9.9.9|quad nine"};  // text order
    QCOMPARE(rowsOf(&win, 2), QStringList({left.at(1), left.at(0)}));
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
    answerNextBox(QMessageBox::Yes);
    trigger(&win, "actDelete");
    QCOMPARE(rowsOf(&win, 2), QStringList({"9.9.9.9|"}));
    QCOMPARE(cache_dot_get(server), 0);
    QCOMPARE(QByteArray(server), QByteArray("9.9.9.9"));

    selectRow(&win, 0);
    answerNextBox(QMessageBox::Yes);
    trigger(&win, "actDelete");
    QCOMPARE(cache_dot_get(server), 8);  // no server left: the query is given up
}

void TestListWindows::dotBlankAddressRefusedAndOldOneKept()
{
    // A blank server stored before the checks existed is listed; its delete is refused by the store, and the
    // window says so instead of pretending.
    QCOMPARE(db_dot_set("   ", ""), 0);
    Cfrm_dot win(nullptr);
    win.show();
    QCOMPARE(rowsOf(&win, 2), QStringList({"   |"}));
    char server[56] = {};
    QCOMPARE(cache_dot_get(server), 8);
    selectRow(&win, 0);
    auto said = yesThenClose();
    trigger(&win, "actDelete");
    QVERIFY((*said)->shown);
    QVERIFY2((*said)->text.contains("could not be deleted"), qPrintable((*said)->text));
    QCOMPARE(rowsOf(&win, 2), QStringList({"   |"}));

    // A new blank one is refused by the dialog.
    auto seen = std::make_shared<Cbox_seen>();
    auto ran = whenModal<Cdlg_dot>([&seen](Cdlg_dot* dlg) {
        setField(dlg, "editServAddr", "   ");
        seen = closeNextBox();
        pressButton(dlg, QDialogButtonBox::Ok);
        pressButton(dlg, QDialogButtonBox::Cancel);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QCOMPARE(seen->text, QString("Please configure 'DoT server address'."));
}

// The test screen is 800 pixels wide: eight columns with a long description still open without sideways scrolling,
// the long text cut with its whole self in the tool-tip.
void TestListWindows::dotColumnsFitTheOpeningWidth()
{
    const QString longDesc = "The resolver of the office, reached over the second line";
    QCOMPARE(db_dot_set("192.0.2.1", longDesc.toUtf8().constData()), 0);
    QCOMPARE(db_dot_set("2001:db8::53#dot.example.net", "b"), 0);
    // A desktop's usual font size: the offscreen platform's own is so large that the headers alone are wider
    // than its screen.
    const QFont before = QApplication::font();
    QFont small = before;
    small.setPixelSize(11);
    QApplication::setFont(small);
    Cfrm_dot win(nullptr);
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    QApplication::processEvents();
    auto* view = win.findChild<QTreeView*>("recordView");
    QVERIFY(win.width() <= WinAvailableSize().width());
    QCOMPARE(view->horizontalScrollBar()->maximum(), 0);
    for (int c = 0; c < view->model()->columnCount(); ++c) {
        QVERIFY2(view->columnWidth(c) >= view->header()->sectionSizeHint(c) || c == view->model()->columnCount() - 1,
                 qPrintable(view->model()->headerData(c, Qt::Horizontal).toString()));
    }
    QVERIFY(view->columnWidth(1) < view->fontMetrics().horizontalAdvance(longDesc));  // cut, so it fits
    QCOMPARE(view->model()->index(0, 1).data(Qt::ToolTipRole).toString(), longDesc);
    QApplication::setFont(before);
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
    // Answering again: the old failure leaves the cell and stays in its tool-tip, with its time.
    QVERIFY(t.lastError.isEmpty());
    QCOMPARE(t.lastErrorTip, QString("Last error: timed out (no answer in 1500 ms) at 14:05:09"));
    QCOMPARE(t.rtt, QString("42"));
    QCOMPARE(t.answered, QString("7"));
    QCOMPARE(t.failed, QString("2"));
    QCOMPARE(t.certExpiry, QString("2027-03-01"));
    h.state = DOT_HEALTH_FAILING;
    h.failingSince = at;
    QCOMPARE(VeskDotHealthTexts(&h).state, QString("failing since 14:05:09"));
    QCOMPARE(VeskDotHealthTexts(&h).lastError, QString("timed out"));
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
