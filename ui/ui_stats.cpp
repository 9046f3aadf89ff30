// The Statistics view: a day of per-minute counts and the charts drawn from them.
#include "ui/ui_stats.h"

#include "ui/ui_queries.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScrollArea>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QStackedBarSeries>
#include <QtCharts/QValueAxis>

#include <algorithm>

using namespace QtCharts;  // NOLINT(google-build-using-namespace): the Charts classes live in their own namespace

// Turns a time in milliseconds into a minute number by whole division, so 125000 ms falls in
// minute 2.
static constexpr int64_t kMinuteMs = 60000;

// The slots are all made here, so bucket() and find() can index the ring without checking its
// size.
Cquery_stats::Cquery_stats()
{
    m_minutes.resize(DayMinutes);
}

// The slot for a minute to write into, claimed for it when it still holds another. Minutes that
// differ by DayMinutes share a slot, so the slots form a ring that overwrites its oldest entries.
Cquery_stats::Minute* Cquery_stats::bucket(int64_t minute)
{
    // A minute a full day or more behind the newest is refused, since its slot may by now belong
    // to a later minute and must not be wiped. The test on m_newest lets the very first minute
    // through.
    if (minute < 0 || (m_newest >= 0 && minute <= m_newest - DayMinutes)) {
        return nullptr;
    }
    m_newest = std::max(m_newest, minute);
    Minute& b = m_minutes[static_cast<size_t>(minute % DayMinutes)];
    // The slot still has an earlier day's data: counts, names and round trips are cleared together
    // before the first new count.
    if (b.minute != minute) {
        b = Minute();
        b.minute = minute;
    }
    return &b;
}

const Cquery_stats::Minute* Cquery_stats::find(int64_t minute) const
{
    if (minute < 0) {
        return nullptr;
    }
    // The slot may hold a minute of another day, so the stored number decides. A minute in which
    // nothing was added gives null, which callers read as zero.
    const Minute& b = m_minutes[static_cast<size_t>(minute % DayMinutes)];
    return b.minute == minute ? &b : nullptr;
}

// Counts one answered question in its minute, by the record's own time and not the time of the
// call, so late records still land in the right place.
void Cquery_stats::add(const Cvesk_query_rec& r)
{
    const int64_t minute = r.timeMs / kMinuteMs;
    Minute* b = bucket(minute);
    if (b == nullptr || r.by >= VESK_BY_KINDS) {
        return;
    }
    ++b->counts[r.by];
    ++m_changes;
    // The hour is measured back from the newest minute seen, which bucket() has just updated. With
    // an hour of 60 and the newest at 1000, minute 941 keeps its details and 940 has only its
    // count.
    if (minute <= m_newest - HourMinutes) {
        return;  // round trips and names are kept for the last hour only
    }
    // The limit is shared by all servers within a minute. Samples beyond it are left out of the
    // round trips, but the question itself is already counted.
    if (r.by == VESK_BY_DOT && b->rttSamples < MaxRttSamples) {
        b->rtts[QString::fromUtf8(r.server)].push_back(r.tookUs);
        ++b->rttSamples;
    }
    const QString name = Cquery_model::cellText(r, QCOL_NAME);
    auto it = b->names.find(name);
    if (it != b->names.end()) {
        // When the minute's table is full, names already in it go on counting and only new ones
        // are turned away, which bounds the memory a minute can take.
        ++it.value();
    } else if (b->names.size() < MaxNames) {
        b->names.insert(name, 1);
    }
}

// Books questions that left no record under a kind of their own, in the minute of nowMs. One
// call's number is capped at UINT32_MAX before it is narrowed, so a huge value does not turn into
// a small one.
void Cquery_stats::addDropped(int64_t nowMs, uint64_t n)
{
    Minute* b = bucket(nowMs / kMinuteMs);
    if (b != nullptr && n > 0) {
        b->counts[STATS_NOT_RECORDED] += static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
        ++m_changes;
    }
}

// Oldest minute first, the current one last. With now in minute 1000 and 60 minutes asked for,
// index 0 is minute 941 and index 59 is minute 1000; minutes without data stay zero.
std::vector<Cquery_stats::Counts> Cquery_stats::perMinute(int64_t nowMs, int minutes) const
{
    const int64_t last = nowMs / kMinuteMs;
    std::vector<Counts> out(static_cast<size_t>(minutes), Counts{});
    for (int i = 0; i < minutes; ++i) {
        if (const Minute* b = find(last - minutes + 1 + i)) {
            out[static_cast<size_t>(i)] = b->counts;
        }
    }
    return out;
}

// The value below which share q of the sorted samples lie (nearest rank), in milliseconds.
static double stats_rank(const std::vector<uint32_t>& sorted, double q)
{
    // Adding just under 1 before the cut rounds a fraction up but leaves a whole product alone.
    // Five samples at 0.5 give 2.5, so rank 3, the middle one; at 0.95 they give 4.75, so rank 5,
    // the largest. The list must not be empty; add() makes a server's list only when it has a
    // sample to put in.
    size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::max<size_t>(rank, 1);
    return sorted[std::min(rank, sorted.size()) - 1] / 1000.0;
}

QHash<QString, std::vector<std::pair<double, double>>> Cquery_stats::roundTrips(int64_t nowMs) const
{
    QHash<QString, std::vector<std::pair<double, double>>> out;
    const int64_t last = nowMs / kMinuteMs;
    for (int i = 0; i < HourMinutes; ++i) {
        const Minute* b = find(last - HourMinutes + 1 + i);
        if (b == nullptr) {
            continue;
        }
        for (auto it = b->rtts.begin(); it != b->rtts.end(); ++it) {
            auto& series = out[it.key()];
            // Takes effect when the server is first met; later calls change nothing. The pair of
            // -1 stays in minutes without samples, and drawRoundTrips() skips those.
            series.resize(HourMinutes, {-1.0, -1.0});
            // A copy is sorted, because the stored samples are const here and stay in the order
            // they arrived.
            std::vector<uint32_t> sorted = it.value();
            std::sort(sorted.begin(), sorted.end());
            series[static_cast<size_t>(i)] = {stats_rank(sorted, 0.5), stats_rank(sorted, 0.95)};
        }
    }
    return out;
}

// Cache and raw cache answers over everything counted, so stale answers and questions not recorded
// lower the share. With 30 cache, 10 raw cache and 60 DoT answers it is 0.4; with no questions at
// all it is -1, which refresh() shows as words.
double Cquery_stats::cacheShare(int64_t nowMs, int minutes) const
{
    uint64_t all = 0;
    uint64_t cached = 0;
    for (const Counts& c : perMinute(nowMs, minutes)) {
        for (uint32_t n : c) {
            all += n;
        }
        cached += c[VESK_BY_CACHE] + c[VESK_BY_RAW];
    }
    return all == 0 ? -1.0 : static_cast<double>(cached) / static_cast<double>(all);
}

std::vector<std::pair<QString, uint32_t>> Cquery_stats::topNames(int64_t nowMs, int n) const
{
    QHash<QString, uint32_t> sum;
    const int64_t last = nowMs / kMinuteMs;
    for (int i = 0; i < HourMinutes; ++i) {
        if (const Minute* b = find(last - i)) {
            for (auto it = b->names.begin(); it != b->names.end(); ++it) {
                sum[it.key()] += it.value();
            }
        }
    }
    std::vector<std::pair<QString, uint32_t>> out;
    out.reserve(static_cast<size_t>(sum.size()));
    for (auto it = sum.begin(); it != sum.end(); ++it) {
        out.emplace_back(it.key(), it.value());
    }
    // Equal counts are ordered by name. The hash has no fixed order, so without this tied rows
    // could change places between refreshes, or drop in and out at the cut to n.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (out.size() > static_cast<size_t>(n)) {
        out.resize(static_cast<size_t>(n));
    }
    return out;
}

// ---------------------------------------------------------------- tab

static int64_t stats_wall_now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The series' names and colours, by kind (the Queries tab's tints, deeper).
static const char* const kKindNames[STATS_KINDS] = {"local host", "cache", "raw cache",        "DoT server",
                                                    "rule",       "stale", "SERVFAIL of ours", "not recorded"};
// Indexed by kind like kKindNames, so both tables must keep the same order as the kinds. QColor
// ignores the missing alpha and makes these opaque.
static const QRgb kKindColours[STATS_KINDS] = {0x4caf50, 0x2f7fd8, 0x8fb4e8, 0x607080,
                                               0x9c6fc8, 0xd8b040, 0xd04040, 0xb0b0b0};

static QChartView* stats_view(QWidget* parent, const char* name)
{
    // The view takes ownership of the chart, and the parent owns the view.
    auto* view = new QChartView(new QChart(), parent);
    view->setObjectName(name);
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumHeight(260);
    view->chart()->legend()->setAlignment(Qt::AlignRight);
    return view;
}

Cfrm_stats::Cfrm_stats(QWidget* parent) : QWidget(parent), m_now(stats_wall_now)
{
    setObjectName("statsPage");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("statsScroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* inner = new QWidget(scroll);
    auto* grid = new QGridLayout(inner);
    m_hour = stats_view(inner, "statsHourChart");
    m_day = stats_view(inner, "statsDayChart");
    m_rtt = stats_view(inner, "statsRttChart");
    grid->addWidget(m_hour, 0, 0, 1, 2);
    grid->addWidget(m_day, 1, 0, 1, 2);
    grid->addWidget(m_rtt, 2, 0, 1, 2);
    m_share = new QLabel(inner);
    m_share->setObjectName("statsCacheShare");
    m_share->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_share->setWordWrap(true);
    grid->addWidget(m_share, 3, 0);
    m_top = new QTableWidget(0, 2, inner);
    m_top->setObjectName("statsTopNames");
    m_top->setHorizontalHeaderLabels({"name asked most in the last hour", "questions"});
    m_top->verticalHeader()->hide();
    m_top->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_top->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Room for the header and about ten rows, the number of names refresh() asks for.
    m_top->setMinimumHeight(m_top->horizontalHeader()->sizeHint().height() + 10 * (fontMetrics().height() + 8));
    grid->addWidget(m_top, 3, 1);
    // Set only after the grid is in place, as QScrollArea needs the widget's layout to exist
    // first. The timer below is not started here but in showEvent().
    scroll->setWidget(inner);
    m_timer = new QTimer(this);
    m_timer->setObjectName("statsTimer");
    connect(m_timer, &QTimer::timeout, this, &Cfrm_stats::refreshIfChanged);
}

void Cfrm_stats::setClock(int64_t (*nowMs)())
{
    // Null brings the wall clock back. The new clock is used from the next refresh or timer tick.
    m_now = nowMs != nullptr ? nowMs : stats_wall_now;
}

void Cfrm_stats::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Drawn at once, since the charts may be out of date after a time hidden and the first tick
    // comes only after RefreshMs.
    refresh();
    m_timer->start(RefreshMs);
}

void Cfrm_stats::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer->stop();  // nothing is drawn while the tab is hidden
}

// Rebuilds the stacked bars from scratch. Each bar covers step entries of counts and shows their
// average per minute, so charts with different steps share one unit: ten minutes with 25 questions
// give 2.5. step must be at least 1, and entries left over after the last full step are not drawn.
void Cfrm_stats::drawCounts(QChartView* view, const std::vector<Cquery_stats::Counts>& counts, int step,
                            const QString& title)
{
    QChart* chart = view->chart();
    chart->removeAllSeries();
    // removeAxis() hands the axis back to the caller, so it is deleted here; removeAllSeries()
    // deletes the series itself. Without this each refresh would add another pair of axes.
    for (QAbstractAxis* axis : chart->axes()) {
        chart->removeAxis(axis);
        delete axis;
    }
    chart->setTitle(title);
    auto* series = new QStackedBarSeries();
    series->setBarWidth(1.0);
    const int points = static_cast<int>(counts.size()) / step;
    double most = 0;
    std::vector<double> totals(static_cast<size_t>(points), 0.0);
    for (int k = 0; k < STATS_KINDS; ++k) {
        auto* set = new QBarSet(QString::fromLatin1(kKindNames[k]));
        set->setColor(QColor(kKindColours[k]));
        set->setBorderColor(QColor(kKindColours[k]));
        for (int p = 0; p < points; ++p) {
            double sum = 0;
            for (int i = 0; i < step; ++i) {
                sum += counts[static_cast<size_t>(p) * static_cast<size_t>(step) + static_cast<size_t>(i)]
                             [static_cast<size_t>(k)];
            }
            const double perMinute = sum / step;
            *set << perMinute;
            // The kinds are stacked, so the y axis has to fit the sum of a bar's parts and not the
            // largest part.
            totals[static_cast<size_t>(p)] += perMinute;
        }
        series->append(set);
    }
    for (double t : totals) {
        most = std::max(most, t);
    }
    chart->addSeries(series);
    auto* x = new QBarCategoryAxis();
    QStringList labels;
    for (int p = 0; p < points; ++p) {
        // Even though the labels are hidden they must differ, because the axis drops repeated
        // categories. For 144 bars of 10 minutes they run from 1430 down to 0.
        labels << QString::number((points - 1 - p) * step);  // minutes ago
    }
    x->setLabelsVisible(false);  // the title says the span; now is at the right
    x->append(labels);
    auto* y = new QValueAxis();
    // A tenth of headroom above the tallest bar, and at least 1 so that an empty chart still has a
    // valid range.
    y->setRange(0, std::max(1.0, most * 1.1));
    y->setLabelFormat(most < 10 ? "%.1f" : "%.0f");
    // The axes and the series must belong to the chart before attachAxis() can join them.
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(x);
    series->attachAxis(y);
}

void Cfrm_stats::drawRoundTrips(int64_t now)
{
    QChart* chart = m_rtt->chart();
    chart->removeAllSeries();
    for (QAbstractAxis* axis : chart->axes()) {
        chart->removeAxis(axis);
        delete axis;
    }
    chart->setTitle("DoT servers: median and 95th percentile of the answer time, per minute of the last hour");
    auto* x = new QValueAxis();
    x->setRange(-(Cquery_stats::HourMinutes - 1), 0);
    x->setLabelFormat("%d min");
    auto* y = new QValueAxis();
    y->setLabelFormat("%.0f");
    y->setTitleText("ms");
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    double most = 1;
    const auto trips = m_stats.roundTrips(now);
    QStringList servers = trips.keys();
    // Hash order is not fixed; sorting keeps the legend, and the colours given out as series are
    // added, steady while the set of servers is the same.
    servers.sort();
    for (const QString& server : servers) {
        const auto& points = trips.value(server);
        auto* median = new QLineSeries();
        median->setName(server + " median");
        auto* p95 = new QLineSeries();
        p95->setName(server + " 95%");
        for (size_t i = 0; i < points.size(); ++i) {
            // A minute without samples gets no point, so the line runs straight from the minute
            // before the gap to the one after it.
            if (points[i].first < 0) {
                continue;
            }
            // The last index becomes 0, the current minute, and earlier ones count down below zero
            // to match the x axis.
            const double at = static_cast<double>(i) - (Cquery_stats::HourMinutes - 1);
            *median << QPointF(at, points[i].first);
            *p95 << QPointF(at, points[i].second);
            most = std::max(most, points[i].second);
        }
        for (QLineSeries* s : {median, p95}) {
            chart->addSeries(s);
            s->attachAxis(x);
            s->attachAxis(y);
        }
        // Done after addSeries(), because that is when the chart's theme gives the series their
        // colours; the dashed line then takes its median's colour.
        QPen dashed = p95->pen();
        dashed.setStyle(Qt::DashLine);
        dashed.setColor(median->color());
        p95->setPen(dashed);
    }
    y->setRange(0, most * 1.1);
}

void Cfrm_stats::refreshIfChanged()
{
    // The minute is checked too: with no new questions the charts must still move left as time
    // passes.
    if (m_stats.changes() != m_drawnChanges || m_now() / kMinuteMs != m_drawnMinute) {
        refresh();
    }
}

void Cfrm_stats::refresh()
{
    ++m_refreshes;
    // Read once, so all charts, shares and names describe the same moment even if a minute ends
    // while drawing.
    const int64_t now = m_now();
    m_drawnChanges = m_stats.changes();
    m_drawnMinute = now / kMinuteMs;
    drawCounts(m_hour, m_stats.perMinute(now, Cquery_stats::HourMinutes), 1,
               "Questions per minute, the last hour (now at the right)");
    drawCounts(m_day, m_stats.perMinute(now, Cquery_stats::DayMinutes), 10,
               "Questions per minute, the last 24 hours (each bar 10 minutes, now at the right)");
    drawRoundTrips(now);
    const double hour = m_stats.cacheShare(now, Cquery_stats::HourMinutes);
    const double day = m_stats.cacheShare(now, Cquery_stats::DayMinutes);
    auto pct = [](double share) {
        // A negative share means nothing was counted; 0.25 becomes "25.0 %".
        return share < 0 ? QString("no questions") : QString("%1 %").arg(share * 100.0, 0, 'f', 1);
    };
    m_share->setText(
        QString("Answered from the cache:\nthe last hour: %1\nthe last 24 hours: %2").arg(pct(hour), pct(day)));
    const auto top = m_stats.topNames(now, 10);
    m_top->setRowCount(static_cast<int>(top.size()));
    for (int row = 0; row < static_cast<int>(top.size()); ++row) {
        // The table owns its items: setItem() deletes the one it replaces, and a smaller row count
        // removes the rows beyond it.
        m_top->setItem(row, 0, new QTableWidgetItem(top[static_cast<size_t>(row)].first));
        auto* count = new QTableWidgetItem(QString::number(top[static_cast<size_t>(row)].second));
        count->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        m_top->setItem(row, 1, count);
    }
}
