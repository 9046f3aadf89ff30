// The forwarding rules window: adding through the dialog in every server form, the refusals that keep what was
// typed, automatic rules shown in grey and not editable, a delete that asks, the rows following the rules as they
// change, and the switch for the local network's own rules.
#include "common/test_dbs.h"
#include "common/test_home.h"
#include "db/db.h"
#include "db/db_rule.h"
#include "desktop/desktop_nm_dns.h"
#include "platform/base/kov_str.h"
#include "platform/upstream/dns_tls_client.h"
#include "ui/ui_comm.h"
#include "ui/ui_rule.h"
#include "ui_test_util.h"

#include <QAction>
#include <QBrush>
#include <QItemSelectionModel>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include <string>
#include <tuple>
#include <vector>

// Works the forwarding rules window as a user would: actions are triggered by object name, dialogs
// and message boxes are answered by watches, and the outcome is read from the table's model and
// from the databases. A watch has to be set before the action that opens its dialog, because a
// modal dialog holds up the caller until it is closed. The databases are opened before each test
// and each data row and closed after it. Most tests begin with rules put straight into the
// databases or with an empty table, then compare rows as texts joined by '|'.
class TestRuleWindow : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first init(), so the test home is in place before a database is opened.
    void initTestCase()
    {
        quietOffscreenWarnings();
        test_make_home();
    }
    // Runs before each test function and each data row; if it fails, Qt skips that test instead of
    // running it without databases.
    void init() { QVERIFY(test_dbs_open() == 0); }
    // Runs after a failed test too. Such a test may leave a watch whose dialog never came, so
    // watches are stopped first, before they could answer a box of the next test.
    void cleanup()
    {
        stopModalWatches();
        test_dbs_close();
    }

    void addsInEveryFormAndStoresOneKey();
    void refusalsKeepTextAndFocus_data();
    void refusalsKeepTextAndFocus();
    void automaticRulesAreGreyAndCannotBeChanged();
    void deleteAsksFirst();
    void networkNamesSwitchIsStored();
    void healthIsFoundByTheServersStoredText();
};

// Reads the display texts in the order the view's model has them, so a comparison checks the
// sorting as well. Callers pass 4 or fewer columns to leave out the health text in column 4.
static QStringList rowsOf(QWidget* win, int columns)
{
    QAbstractItemModel* m = win->findChild<QTreeView*>("recordView")->model();
    QStringList out;
    for (int r = 0; r < m->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < columns; ++c) {
            cells << m->index(r, c).data().toString();
        }
        out << cells.join('|');
    }
    return out;
}

// Makes the row current and the sole selected one, across all its columns, so the next edit or
// delete acts on it whichever of the two it goes by.
static void selectRow(QWidget* win, int row)
{
    auto* view = win->findChild<QTreeView*>("recordView");
    view->selectionModel()->setCurrentIndex(view->model()->index(row, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// A disabled QAction ignores trigger(), so tests that expect a message from an action also show
// that it stayed enabled.
static void trigger(QWidget* win, const char* action)
{
    win->findChild<QAction*>(action)->trigger();
}

// Fills in the add dialog and presses OK. If OK brings up a question, the caller must have set an
// answer for it beforehand.
static void addRule(Cfrm_rule* win, const QString& domain, const QString& server, const QString& desc)
{
    auto ran = whenModal<Cdlg_rule>([=](Cdlg_rule* dlg) {
        setField(dlg, "editDomain", domain);
        setField(dlg, "editServer", server);
        setField(dlg, "editDesc", desc);
        pressButton(dlg, QDialogButtonBox::Ok);
        // A refused entry keeps the dialog open; without Cancel its event loop would go on and the
        // trigger below would not return.
        if (dlg->isVisible()) {
            pressButton(dlg, QDialogButtonBox::Cancel);
        }
    });
    trigger(win, "actAdd");
    // Inside a helper a failed QVERIFY leaves just the helper; the test itself goes on with its
    // next line.
    QVERIFY(*ran);
}

void TestRuleWindow::addsInEveryFormAndStoresOneKey()
{
    Cfrm_rule win(nullptr);
    QCOMPARE(win.windowTitle(), QString("Forwarding rules"));
    win.show();
    addRule(&win, " Corp.Example. ", "10.8.0.1:53", "office");
    addRule(&win, "corp.example", "[FD00::53]:5353", "");
    addRule(&win, "10.in-addr.arpa", "tls://10.8.0.1#ns.corp.example", "reverse");
    addRule(&win, "lan", "tls://192.168.1.1", "");
    const QStringList stored = {"10.in-addr.arpa|tls://10.8.0.1#ns.corp.example|yours|reverse",
                                "corp.example|10.8.0.1|yours|office", "corp.example|[fd00::53]:5353|yours|",
                                "lan|tls://192.168.1.1|yours|"};
    // Sorted by domain and not by time of entry: 10.in-addr.arpa was added third and comes first.
    // Two servers for corp.example are two rows, as domain and server together make the key.
    QCOMPARE(rowsOf(&win, 4), stored);
    // The rule added last is left selected.
    QCOMPARE(win.selectedKey(), QStringList({"lan", "tls://192.168.1.1", "yours"}));
    QCOMPARE(test_db_rows(localDB, "select domain from tbl_rule", 1).size(), size_t(4));
    Cdb_rule_match m = {};
    // A rule covers names below its domain, in any case of letters, and the match counts both
    // servers of corp.example.
    QCOMPARE(cache_rule_match("wiki.CORP.example", &m), 0);
    QCOMPARE(m.count, 2);
    // Health of servers never asked yet.
    QCOMPARE(win.findChild<QTreeView*>("recordView")->model()->index(0, 4).data().toString(), QString("not asked yet"));

    // The same rule in another spelling is the same row: a new description is offered as a change.
    auto seen = answerNextBox(QMessageBox::Yes);
    // Domain and server come down to the key of an existing row, so OK asks before changing it.
    // The question opens while the dialog is still up, which is why its answer was set first.
    addRule(&win, "CORP.EXAMPLE", "10.8.0.1", "changed");
    QVERIFY(seen->shown);
    // Just the row with this key takes the new description; the other corp.example row stays, and
    // the total is still 4.
    QCOMPARE(rowsOf(&win, 4).at(1), QString("corp.example|10.8.0.1|yours|changed"));
    QCOMPARE(rowsOf(&win, 4).size(), 4);

    // Edit: domain and server locked, the description changes.
    selectRow(&win, 3);
    auto ran = whenModal<Cdlg_rule>([](Cdlg_rule* dlg) {
        QCOMPARE(dlg->windowTitle(), QString("Edit forwarding rule"));
        // Domain and server identify the rule, so changing either would mean another rule; the
        // description is the field left open.
        QVERIFY(!field(dlg, "editDomain")->isEnabled());
        QVERIFY(!field(dlg, "editServer")->isEnabled());
        setField(dlg, "editDesc", "router");
        pressButton(dlg, QDialogButtonBox::Ok);
    });
    trigger(&win, "actEdit");
    QVERIFY(*ran);
    QCOMPARE(rowsOf(&win, 4).at(3), QString("lan|tls://192.168.1.1|yours|router"));
}

// Each row has one field at fault and the other valid, so the message and the focus can point to
// one place. atFault is the object name of that field, and says is a part of the message.
void TestRuleWindow::refusalsKeepTextAndFocus_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("atFault");
    QTest::addColumn<QString>("says");
    QTest::newRow("no domain") << ""
                               << "10.8.0.1"
                               << "editDomain"
                               << "Please configure 'Domain'.";
    // Four labels of digits would pass as a domain by their form, so addresses need a refusal of
    // their own.
    QTest::newRow("address as domain") << "10.0.0.1"
                                       << "10.8.0.1"
                                       << "editDomain"
                                       << "is an IP address";
    // Two dots in a row leave a label with nothing in it, unlike the single final dot that the
    // adding test shows is accepted.
    QTest::newRow("empty label") << "a..example"
                                 << "10.8.0.1"
                                 << "editDomain"
                                 << "empty label";
    QTest::newRow("no server") << "corp.example"
                               << ""
                               << "editServer"
                               << "Please configure 'Server'.";
    QTest::newRow("name as server") << "corp.example"
                                    << "ns.corp.example"
                                    << "editServer"
                                    << "not an IPv4";
    QTest::newRow("port 0") << "corp.example"
                            << "10.8.0.1:0"
                            << "editServer"
                            << "not a port";
    QTest::newRow("name without tls") << "corp.example"
                                      << "10.8.0.1#ns.corp.example"
                                      << "editServer"
                                      << "only for DNS over TLS";
    QTest::newRow("other scheme") << "corp.example"
                                  << "https://10.8.0.1"
                                  << "editServer"
                                  << "Only tls://";
    // Without the closing bracket it cannot be told whether the last :53 is a port or part of the
    // address.
    QTest::newRow("unclosed bracket") << "corp.example"
                                      << "[fd00::53:53"
                                      << "editServer"
                                      << "without closing";
}

void TestRuleWindow::refusalsKeepTextAndFocus()
{
    QFETCH(QString, domain);
    QFETCH(QString, server);
    QFETCH(QString, atFault);
    QFETCH(QString, says);
    Cfrm_rule win(nullptr);
    win.show();
    // Set inside the watch and checked after trigger() has returned; capturing by reference works
    // because the dialog runs within that call.
    std::shared_ptr<Cbox_seen> box;
    auto ran = whenModal<Cdlg_rule>([&](Cdlg_rule* dlg) {
        setField(dlg, "editDomain", domain);
        setField(dlg, "editServer", server);
        // Set right before OK, so the box it closes is the one that OK brings up.
        box = closeNextBox();
        pressButton(dlg, QDialogButtonBox::Ok);
        QVERIFY(dlg->isVisible());  // still open, everything as typed
        QCOMPARE(field(dlg, "editDomain")->text(), domain);
        QCOMPARE(field(dlg, "editServer")->text(), server);
        // Asks the dialog for its focus widget, not the application, so the check holds even when
        // the window is not the active one.
        QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(field(dlg, atFault.toUtf8().constData())));
        pressButton(dlg, QDialogButtonBox::Cancel);
    });
    trigger(&win, "actAdd");
    QVERIFY(*ran);
    QVERIFY(box && box->shown);
    QVERIFY2(box->text.contains(says), qPrintable(box->text));
    // A refused entry must leave no trace, neither as a row nor in the rules used for matching.
    QVERIFY(rowsOf(&win, 1).isEmpty());
    QVERIFY(test_db_rows(cacheDB, "select domain from tbl_rule", 1).empty());
}

void TestRuleWindow::automaticRulesAreGreyAndCannotBeChanged()
{
    QCOMPARE(db_rule_set("mine.example", "10.1.1.1", ""), 0);
    Cfrm_rule win(nullptr);
    win.show();
    QCOMPARE(rowsOf(&win, 3), QStringList({"mine.example|10.1.1.1|yours"}));
    // A VPN connects: the window follows at its next refresh, the automatic row greyed.
    cache_rule_set_auto({{"corp.example", "10.8.0.1", "", "VPN tun0"}});
    win.refresh();
    // corp.example sorts before mine.example, so the automatic rule is row 0 and the user's own is
    // row 1 in the checks below.
    QCOMPARE(rowsOf(&win, 3), QStringList({"corp.example|10.8.0.1|VPN tun0", "mine.example|10.1.1.1|yours"}));
    auto* model = win.findChild<QTreeView*>("recordView")->model();
    QCOMPARE(model->index(0, 0).data(Qt::ForegroundRole).value<QBrush>().color(), QColor(Qt::gray));
    QVERIFY(model->index(1, 0).data(Qt::ForegroundRole).value<QBrush>().color() != QColor(Qt::gray));

    for (const char* action : {"actEdit", "actDelete"}) {
        // Selected anew for each action, so the second pass does not depend on what the first left
        // selected.
        selectRow(&win, 0);
        auto box = closeNextBox();
        trigger(&win, action);
        // The box may come up after trigger() has returned, so this keeps the event loop running
        // until it has been seen.
        QTRY_VERIFY(box->shown);
        QVERIFY2(box->text.contains("comes from NetworkManager (VPN tun0)"), qPrintable(box->text));
        QVERIFY(QApplication::activeModalWidget() == nullptr);  // no dialog, no question
    }
    // Still matched after the refused delete, so the rule was left alone in the cache and not just
    // in the window.
    Cdb_rule_match m = {};
    QCOMPARE(cache_rule_match("wiki.corp.example", &m), 0);

    // The list given replaces the automatic rules set before, so an empty one removes them; the
    // user's rule is not touched.
    cache_rule_set_auto({});  // the VPN goes
    win.refresh();
    QCOMPARE(rowsOf(&win, 3), QStringList({"mine.example|10.1.1.1|yours"}));
}

void TestRuleWindow::deleteAsksFirst()
{
    QCOMPARE(db_rule_set("corp.example", "10.8.0.1", ""), 0);
    Cfrm_rule win(nullptr);
    win.show();
    selectRow(&win, 0);
    // First No, then Yes on the same rule: the row has to outlive the first question and go with
    // the second.
    auto no = answerNextBox(QMessageBox::No);
    trigger(&win, "actDelete");
    QTRY_VERIFY(no->shown);
    QVERIFY2(no->text.contains("'corp.example' -> 10.8.0.1"), qPrintable(no->text));
    QCOMPARE(rowsOf(&win, 1).size(), 1);
    selectRow(&win, 0);
    auto yes = answerNextBox(QMessageBox::Yes);
    trigger(&win, "actDelete");
    QTRY_VERIFY(yes->shown);
    QVERIFY(rowsOf(&win, 1).isEmpty());
    // The rule must be gone from the stored rules as well, or it would be back when they are next
    // loaded.
    QVERIFY(test_db_rows(localDB, "select domain from tbl_rule", 1).empty());
    Cdb_rule_match m = {};
    // The match returns 0 while a rule covers the name, as in the tests above, and 8 here where
    // none is left.
    QCOMPARE(cache_rule_match("wiki.corp.example", &m), 8);
}

void TestRuleWindow::networkNamesSwitchIsStored()
{
    Cfrm_rule win(nullptr);
    auto* act = win.findChild<QAction*>("actNetworkRules");
    QVERIFY(act != nullptr && act->isCheckable());
    QVERIFY(act->isChecked());  // on unless turned off
    act->setChecked(false);
    QVERIFY(!DesktopNetworkRulesOn());
    // A second window made while the first is still open: it can know the new state just from the
    // stored setting.
    Cfrm_rule again(nullptr);
    QVERIFY(!again.findChild<QAction*>("actNetworkRules")->isChecked());
    // Checks the way back and leaves the switch on, as it was found.
    act->setChecked(true);
    QVERIFY(DesktopNetworkRulesOn());
}

void TestRuleWindow::healthIsFoundByTheServersStoredText()
{
    // Builds one health record; given is the server text as a rule stores it, left empty for a
    // server that was asked without one.
    auto entry = [](const char* server, uint16_t port, uint8_t transport, const char* given, uint64_t answers) {
        Cdot_health h;
        KovCopyStr(h.server, server, sizeof(h.server) - 1);
        h.port = port;
        h.transport = transport;
        KovCopyStr(h.given, given, sizeof(h.given) - 1);
        h.answers = answers;
        return h;
    };
    const std::vector<Cdot_health> all = {
        entry("10.8.0.1", 853, UPSTREAM_TLS, "", 1),                  // the DoT list's server, same address
        entry("10.8.0.1", 5353, UPSTREAM_PLAIN, "10.8.0.1:5353", 2),  // a rule's plain server
        entry("10.8.0.1", 53, UPSTREAM_PLAIN, "10.8.0.1", 3),
        entry("10.8.0.2#ns.corp.example", 853, UPSTREAM_TLS, "", 4),  // asked without a given text
    };
    const std::tuple<const char*, uint64_t> cases[] = {
        {"10.8.0.1", 3}, {"10.8.0.1:5353", 2}, {"tls://10.8.0.1", 1}, {"tls://10.8.0.2#ns.corp.example", 4},
        {"10.8.0.2", 0},  // never asked in clear
        {"10.8.0.9", 0},
    };
    for (const auto& [server, answers] : cases) {
        const Cdot_health* h = VeskRuleHealth(all, server);
        // No entry above has 0 answers, so 0 stands for a server that was not found.
        QCOMPARE(h == nullptr ? uint64_t(0) : h->answers, answers);
    }
}

QTEST_MAIN(TestRuleWindow)
#include "test_rule_window.moc"
