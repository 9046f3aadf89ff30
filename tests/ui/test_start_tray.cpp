// The start at login, --tray: with a tray the service starts and the window stays hidden; without one the window
// shows, as nothing else would lead to it.
#include "common/test_home.h"
#include "ui/ui_main.h"
#include "ui/ui_start.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

static int g_starts = 0;
static void countStart()
{
    ++g_starts;
}

// Notes at the show step whether the window is visible, then ends the loop at once.
class Ctray_watch : public Cvesk_start_trace
{
public:
    void stepDone(int step) override
    {
        if (step == START_SHOW) {
            shownAtStart = mainWin != nullptr && mainWin->isVisible();
            startsAtShow = g_starts;
        }
    }
    int runLoop() override
    {
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        return QApplication::exec();
    }
    bool shownAtStart = true;
    int startsAtShow = -1;
};

class TestStartTray : public QObject
{
    Q_OBJECT

private slots:
    void trayStartStaysHiddenUnlessThereIsNoTray_data();
    void trayStartStaysHiddenUnlessThereIsNoTray();
};

void TestStartTray::trayStartStaysHiddenUnlessThereIsNoTray_data()
{
    QTest::addColumn<bool>("tray");
    QTest::addColumn<bool>("option");
    QTest::addColumn<bool>("shown");
    QTest::newRow("--tray with a tray") << true << true << false;
    QTest::newRow("--tray without a tray") << false << true << true;
    QTest::newRow("no option") << true << false << true;
}

void TestStartTray::trayStartStaysHiddenUnlessThereIsNoTray()
{
    QFETCH(bool, tray);
    QFETCH(bool, option);
    QFETCH(bool, shown);
    test_make_home();
    Cfrm_main::setServiceStarter(countStart);
    Cfrm_main::setTrayAvailable(tray);
    g_starts = 0;
    Ctray_watch watch;
    char name[] = "brellum";
    char opt[] = "--tray";
    char* argv[] = {name, option ? opt : nullptr, nullptr};
    QCOMPARE(vesk_main(option ? 2 : 1, argv, &watch), 0);
    QCOMPARE(watch.shownAtStart, shown);
    QCOMPARE(watch.startsAtShow, 1);  // the service starts either way
}

QTEST_APPLESS_MAIN(TestStartTray)
#include "test_start_tray.moc"
