// The Statistics view: per-minute counts of the answered questions kept in memory for a day (Cquery_stats), and
// the tab that draws them with Qt Charts (Cfrm_stats).
//
// Threads: GUI thread only; the main window feeds every record it takes from the service (service/vesk_query_log.h)
// whether the tab shows or not, and the tab draws only while it is shown.
#pragma once

#include "service/vesk_query_log.h"

#include <QHash>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

class QLabel;
class QTableWidget;
class QTimer;
namespace QtCharts {
class QChartView;
}

// The kinds a minute counts: how answered, and the records the service dropped (how those went is unknown).
constexpr int STATS_NOT_RECORDED = VESK_BY_KINDS;
constexpr int STATS_KINDS = VESK_BY_KINDS + 1;

class Cquery_stats
{
public:
    static constexpr int DayMinutes = 24 * 60;
    static constexpr int HourMinutes = 60;
    // Bounds on one minute's detail (kept for the last hour only): round trips kept, names counted apart.
    static constexpr int MaxRttSamples = 4096;
    static constexpr int MaxNames = 2000;

    using Counts = std::array<uint32_t, STATS_KINDS>;

    Cquery_stats();

    void add(const Cvesk_query_rec& r);
    // n records the service could not hand over, counted in the minute of nowMs.
    void addDropped(int64_t nowMs, uint64_t n);

    // The counts of each of the `minutes` minutes up to the one holding nowMs, oldest first.
    std::vector<Counts> perMinute(int64_t nowMs, int minutes) const;
    // Per DoT server, the median and the 95th percentile of its answers' times (milliseconds) in each of the
    // last hour's minutes, oldest first; -1 in a minute without an answer of it.
    QHash<QString, std::vector<std::pair<double, double>>> roundTrips(int64_t nowMs) const;
    // The share of the questions of the last `minutes` minutes answered from a cache (parsed or raw), 0 to 1; -1
    // when there were none.
    double cacheShare(int64_t nowMs, int minutes) const;
    // The names asked most in the last hour, most first, at most n (ties by name).
    std::vector<std::pair<QString, uint32_t>> topNames(int64_t nowMs, int n) const;
    // Grows with every record or drop counted: the charts need drawing again only when it moved (or the minute).
    uint64_t changes() const { return m_changes; }

private:
    struct Minute
    {
        int64_t minute = -1;  // minutes since the epoch; -1 unused
        Counts counts{};
        QHash<QString, std::vector<uint32_t>> rtts;  // DoT server -> answer times, microseconds
        int rttSamples = 0;
        QHash<QString, uint32_t> names;
    };
    // The bucket of minute, cleared when it held an older minute; null for a minute older than a day before the
    // newest seen.
    Minute* bucket(int64_t minute);
    const Minute* find(int64_t minute) const;

    std::vector<Minute> m_minutes;  // DayMinutes buckets; minute m sits at m % DayMinutes
    int64_t m_newest = -1;
    uint64_t m_changes = 0;
};

class Cfrm_stats : public QWidget
{
    Q_OBJECT
public:
    explicit Cfrm_stats(QWidget* parent);

    Cquery_stats& stats() { return m_stats; }
    // The clock the charts read "now" from, milliseconds since the epoch (tests give their own).
    void setClock(int64_t (*nowMs)());
    // Draws every chart anew. The refresh timer ticks every RefreshMs while the tab is shown and draws only when a
    // record came or the minute turned since the last drawing.
    void refresh();
    int refreshCount() const { return m_refreshes; }
    static constexpr int RefreshMs = 5000;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void drawCounts(QtCharts::QChartView* view, const std::vector<Cquery_stats::Counts>& counts, int step,
                    const QString& title);
    void drawRoundTrips(int64_t now);

private slots:
    // The refresh timer's tick.
    void refreshIfChanged();

private:
    Cquery_stats m_stats;
    int64_t (*m_now)() = nullptr;
    QtCharts::QChartView* m_hour = nullptr;
    QtCharts::QChartView* m_day = nullptr;
    QtCharts::QChartView* m_rtt = nullptr;
    QLabel* m_share = nullptr;
    QTableWidget* m_top = nullptr;
    QTimer* m_timer = nullptr;
    int m_refreshes = 0;
    uint64_t m_drawnChanges = 0;  // m_stats.changes() at the last drawing
    int64_t m_drawnMinute = -1;   // the minute of "now" at the last drawing
};
