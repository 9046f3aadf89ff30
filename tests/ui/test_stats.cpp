// The Statistics view: per-minute counts fed with records of a test clock give the expected series, and the tab's
// charts carry them under the offscreen platform, drawn only while the tab shows.
#include "ui/ui_stats.h"

#include "service/vesk_query_log.h"

#include <QApplication>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QStackedBarSeries>

#include <cstdio>
#include <cstring>

using namespace QtCharts;  // NOLINT(google-build-using-namespace): the Charts classes live in their own namespace

static constexpr int64_t kMin = 60 * 1000;
static constexpr int64_t kStart = 1766300000000LL / kMin * kMin;  // a minute's start
static int64_t g_now = kStart;

static Cvesk_query_rec rec(int64_t at, uint8_t by, const char* name, uint32_t tookUs = 1000, const char* server = "")
{
    Cvesk_query_rec r;
    std::memset(&r, 0, sizeof(r));
    r.timeMs = at;
    r.by = by;
    r.tookUs = tookUs;
    std::snprintf(r.name, sizeof(r.name), "%s", name);
    std::snprintf(r.server, sizeof(r.server), "%s", server);
    return r;
}

class TestStats : public QObject
{
    Q_OBJECT

private slots:
    void perMinuteCountsByKind();
    void roundTripsSharesAndTopNames();
    void chartsCarryTheSeriesOnlyWhileShown();
    void timerDrawsOnlyWhenSomethingChanged();
};

void TestStats::perMinuteCountsByKind()
{
    Cquery_stats s;
    // Three minutes: 2 local and 1 cache, then nothing, then 1 DoT; and 5 records dropped in the last.
    for (const Cvesk_query_rec& r :
         {rec(kStart + 1000, VESK_BY_LOCAL, "a"), rec(kStart + 59999, VESK_BY_LOCAL, "a"),
          rec(kStart + 30000, VESK_BY_CACHE, "b"), rec(kStart + 2 * kMin, VESK_BY_DOT, "c", 1000, "127.0.0.1")}) {
        s.add(r);
    }
    s.addDropped(kStart + 2 * kMin + 5, 5);
    const auto m = s.perMinute(kStart + 2 * kMin + 10, 4);
    QCOMPARE(int(m.size()), 4);
    const uint32_t expected[4][3] = {{0, 0, 0}, {2, 1, 0}, {0, 0, 0}, {0, 0, 1}};  // local, cache, DoT
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(m[i][VESK_BY_LOCAL], expected[i][0]);
        QCOMPARE(m[i][VESK_BY_CACHE], expected[i][1]);
        QCOMPARE(m[i][VESK_BY_DOT], expected[i][2]);
    }
    QCOMPARE(m[3][STATS_NOT_RECORDED], 5u);
    // A day later the same buckets hold the new minutes only: the old counts are gone, not added to.
    s.add(rec(kStart + Cquery_stats::DayMinutes * kMin, VESK_BY_RAW, "d"));
    const auto later = s.perMinute(kStart + Cquery_stats::DayMinutes * kMin, Cquery_stats::DayMinutes);
    QCOMPARE(later.back()[VESK_BY_RAW], 1u);
    QCOMPARE(later.back()[VESK_BY_LOCAL], 0u);
    QCOMPARE(later[1][VESK_BY_DOT], 1u);       // the third minute is still within the day
    s.add(rec(kStart, VESK_BY_LOCAL, "old"));  // more than a day before the newest: ignored
    QCOMPARE(s.perMinute(kStart, 1)[0][VESK_BY_LOCAL], 0u);
}

void TestStats::roundTripsSharesAndTopNames()
{
    Cquery_stats s;
    // One minute of 20 answers of one server, 1 to 20 ms: median 10, 95th percentile 19.
    for (uint32_t ms = 1; ms <= 20; ++ms) {
        s.add(rec(kStart + 100, VESK_BY_DOT, "up.example", ms * 1000, "127.0.0.1"));
    }
    for (int i = 0; i < 20; ++i) {
        s.add(rec(kStart + kMin + 100, VESK_BY_CACHE, i < 15 ? "up.example" : "other.example"));
    }
    const auto trips = s.roundTrips(kStart + kMin);
    QCOMPARE(trips.size(), 1);
    const auto& points = trips.value("127.0.0.1");
    QCOMPARE(int(points.size()), Cquery_stats::HourMinutes);
    QCOMPARE(points[Cquery_stats::HourMinutes - 2].first, 10.0);
    QCOMPARE(points[Cquery_stats::HourMinutes - 2].second, 19.0);
    QCOMPARE(points.back().first, -1.0);  // no answer of it in the last minute
    QCOMPARE(s.cacheShare(kStart + kMin, 60), 0.5);
    QCOMPARE(s.cacheShare(kStart + 100 * kMin, 10), -1.0);
    const auto top = s.topNames(kStart + kMin, 10);
    QCOMPARE(int(top.size()), 2);
    QCOMPARE(top[0].first, QString("up.example"));
    QCOMPARE(top[0].second, 35u);
    QCOMPARE(top[1].second, 5u);
    QCOMPARE(s.topNames(kStart + 60 * kMin, 10)[0].second, 15u);  // the first minute has left the hour
}

void TestStats::chartsCarryTheSeriesOnlyWhileShown()
{
    Cfrm_stats tab(nullptr);
    tab.setClock([] { return g_now; });
    g_now = kStart + 59 * kMin;
    for (int i = 0; i < 3; ++i) {
        tab.stats().add(rec(kStart + 59 * kMin, VESK_BY_LOCAL, "printer.office"));
    }
    tab.stats().add(rec(kStart + 58 * kMin, VESK_BY_DOT, "far.example", 8000, "127.0.0.1"));
    QCOMPARE(tab.refreshCount(), 0);  // never shown: never drawn
    tab.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tab));
    QCOMPARE(tab.refreshCount(), 1);

    auto* hour = tab.findChild<QChartView*>("statsHourChart");
    QVERIFY(hour != nullptr);
    const auto series = hour->chart()->series();
    QCOMPARE(series.size(), 1);
    auto* bars = qobject_cast<QStackedBarSeries*>(series.first());
    QVERIFY(bars != nullptr);
    QCOMPARE(bars->count(), STATS_KINDS);
    QCOMPARE(bars->barSets()[VESK_BY_LOCAL]->label(), QString("local host"));
    QCOMPARE(bars->barSets()[VESK_BY_LOCAL]->count(), Cquery_stats::HourMinutes);
    QCOMPARE(bars->barSets()[VESK_BY_LOCAL]->at(Cquery_stats::HourMinutes - 1), 3.0);
    QCOMPARE(bars->barSets()[VESK_BY_DOT]->at(Cquery_stats::HourMinutes - 2), 1.0);
    auto* day = qobject_cast<QStackedBarSeries*>(tab.findChild<QChartView*>("statsDayChart")->chart()->series()[0]);
    QCOMPARE(day->barSets()[VESK_BY_LOCAL]->count(), Cquery_stats::DayMinutes / 10);
    QCOMPARE(day->barSets()[VESK_BY_LOCAL]->at(Cquery_stats::DayMinutes / 10 - 1), 0.3);  // 3 in ten minutes
    const auto lines = tab.findChild<QChartView*>("statsRttChart")->chart()->series();
    QCOMPARE(lines.size(), 2);  // the one server's median and 95th percentile
    QCOMPARE(lines[0]->name(), QString("127.0.0.1 median"));
    QCOMPARE(qobject_cast<QLineSeries*>(lines[0])->at(0), QPointF(-1, 8.0));
    auto* top = tab.findChild<QTableWidget*>("statsTopNames");
    QCOMPARE(top->rowCount(), 2);
    QCOMPARE(top->item(0, 0)->text(), QString("printer.office"));
    QCOMPARE(top->item(0, 1)->text(), QString("3"));

    tab.hide();
    const int drawn = tab.refreshCount();
    QTest::qWait(50);
    QCOMPARE(tab.refreshCount(), drawn);
    QVERIFY(!tab.findChild<QTimer*>("statsTimer")->isActive());
}

// The shown tab's timer draws again only for a new record, a drop, or a turn of the minute (the bars move left).
void TestStats::timerDrawsOnlyWhenSomethingChanged()
{
    Cfrm_stats tab(nullptr);
    tab.setClock([] { return g_now; });
    g_now = kStart + 10 * kMin;
    tab.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tab));
    const auto tick = [&tab] { QVERIFY(QMetaObject::invokeMethod(&tab, "refreshIfChanged")); };
    const int shown = tab.refreshCount();
    tick();
    QCOMPARE(tab.refreshCount(), shown);
    tab.stats().add(rec(g_now, VESK_BY_LOCAL, "printer.office"));
    tick();
    QCOMPARE(tab.refreshCount(), shown + 1);
    tick();
    QCOMPARE(tab.refreshCount(), shown + 1);
    tab.stats().addDropped(g_now, 0);  // nothing dropped: nothing to draw
    tick();
    QCOMPARE(tab.refreshCount(), shown + 1);
    tab.stats().addDropped(g_now, 3);
    tick();
    QCOMPARE(tab.refreshCount(), shown + 2);
    g_now += kMin;
    tick();
    QCOMPARE(tab.refreshCount(), shown + 3);
}

QTEST_MAIN(TestStats)
#include "test_stats.moc"
