// The Queries view: the ring model of finished questions, its page with the table and the export.
#include "ui/ui_queries.h"

#include "ui/ui_comm.h"
#include "ui/ui_list_model.h"

#include <QAction>
#include <QApplication>
#include <QBrush>
#include <QClipboard>
#include <QColor>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>

#include <cstring>

// Finished questions go into a ring of packed records under sequence numbers that grow by one, and
// the table shows a separate list of the numbers that pass the filter, newest first. New records
// pass through addRecords, which holds them back while the view is paused, to apply, which packs
// each one and tells the view which rows come and go. Readers get a record unpacked into one of a
// few scratch copies that are soon reused. The export walks the same list of shown numbers, so it
// writes what the filter lets through. The page adds the table, its menu and a note on lost
// records.
static const char* const kQueryHeaders[QCOL_COUNT] = {"time", "client", "name", "type", "result", "answered by", "ms"};
// Indexed by the same column number as the headers, so a new column needs an entry in both arrays;
// a missing one would be a null pointer. Only "answered by" differs, written here with an
// underscore.
static const char* const kQueryJsonKeys[QCOL_COUNT] = {"time", "client", "name", "type", "result", "answered_by", "ms"};

Cquery_model::Cquery_model(QObject* parent) : QAbstractTableModel(parent)
{
    m_ring.reserve(MaxRows);  // one block, its pages resident only as records fill it
}

int Cquery_model::rowCount(const QModelIndex& parent) const
{
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_shown.size());
}

int Cquery_model::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : QCOL_COUNT;
}

int Cquery_model::keptCount() const
{
    // m_next counts the records stored since the last clear, so after 12 345 of them the ring
    // holds 10 000.
    return static_cast<int>(m_next < MaxRows ? m_next : MaxRows);
}

const Cvesk_query_rec* Cquery_model::recordAt(int row) const
{
    // An invalid index has row -1 and ends here as null; data and contextMenu rely on this instead
    // of checking the index themselves.
    if (row < 0 || row >= static_cast<int>(m_shown.size())) {
        return nullptr;
    }
    return &bySeq(m_shown[static_cast<size_t>(row)]);
}

QString Cquery_model::typeText(uint16_t type)
{
    static const std::pair<uint16_t, const char*> names[] = {
        {1, "A"},       {2, "NS"},    {5, "CNAME"},  {6, "SOA"},    {12, "PTR"},  {15, "MX"},
        {16, "TXT"},    {28, "AAAA"}, {33, "SRV"},   {35, "NAPTR"}, {43, "DS"},   {46, "RRSIG"},
        {48, "DNSKEY"}, {64, "SVCB"}, {65, "HTTPS"}, {255, "ANY"},  {257, "CAA"},
    };
    for (const auto& [code, name] : names) {
        if (code == type) {
            return QString::fromLatin1(name);
        }
    }
    // Types without a name in the table still show their number, such as TYPE99.
    return QString("TYPE%1").arg(type);
}

QString Cquery_model::resultText(const Cvesk_query_rec& r)
{
    // An address wins over everything else; the response code is looked at only when the record
    // has none.
    if (r.hasAddr) {
        return QString::fromUtf8(r.addr);
    }
    switch (r.rcode) {
    case 0:
        // Code 0 without an answer record means that the name exists but has nothing of the type
        // asked for.
        return r.answers > 0 ? QString("%1 records").arg(r.answers) : QString("NODATA");
    case 1:
        return "FORMERR";
    case 2:
        return "SERVFAIL";
    case 3:
        return "NXDOMAIN";
    case 4:
        return "NOTIMP";
    case 5:
        return "REFUSED";
    default:
        return QString("RCODE %1").arg(r.rcode);
    }
}

QString Cquery_model::byText(const Cvesk_query_rec& r)
{
    switch (r.by) {
    case VESK_BY_LOCAL:
        return "local host";
    case VESK_BY_CACHE:
        return "cache";
    case VESK_BY_RAW:
        return "raw cache";
    case VESK_BY_DOT:
        return QString::fromUtf8(r.server);
    case VESK_BY_RULE:
        // Both texts go in with one arg call, so a "%2" inside the rule's text is not taken for
        // the place of the server.
        return QString("rule %1: %2").arg(QString::fromUtf8(r.rule), QString::fromUtf8(r.server));
    case VESK_BY_STALE:
        return "stale";
    case VESK_BY_SERVFAIL:
        return "SERVFAIL of ours";
    default:
        return QString();
    }
}

QString Cquery_model::cellText(const Cvesk_query_rec& r, int col)
{
    switch (col) {
    case QCOL_TIME:
        return QDateTime::fromMSecsSinceEpoch(r.timeMs).toString("HH:mm:ss.zzz");
    case QCOL_CLIENT:
        return QString("%1 %2").arg(QString::fromUtf8(r.client), r.overTcp ? "TCP" : "UDP");
    case QCOL_NAME:
        return VeskNameShown(QString::fromUtf8(r.name));
    case QCOL_TYPE:
        return typeText(r.type);
    case QCOL_RESULT:
        return resultText(r);
    case QCOL_BY:
        return byText(r);
    case QCOL_MS:
        // Microseconds become milliseconds with one decimal: 1234 shows as 1.2.
        return QString::number(r.tookUs / 1000.0, 'f', 1);
    default:
        return QString();
    }
}

// Row tints by how a question was answered, light enough for black text.
static QColor query_tint(uint8_t by)
{
    switch (by) {
    case VESK_BY_LOCAL:
        return QColor(0xe6, 0xf4, 0xe6);
    case VESK_BY_CACHE:
        return QColor(0xe4, 0xee, 0xfa);
    case VESK_BY_RAW:
        return QColor(0xee, 0xf3, 0xfb);
    case VESK_BY_RULE:
        return QColor(0xf1, 0xe8, 0xf8);
    case VESK_BY_STALE:
        return QColor(0xfb, 0xf4, 0xdc);
    case VESK_BY_SERVFAIL:
        return QColor(0xfa, 0xe0, 0xe0);
    default:
        return QColor();  // a DoT server's answer: the plain row
    }
}

QVariant Cquery_model::data(const QModelIndex& index, int role) const
{
    const Cvesk_query_rec* r = recordAt(index.row());
    if (r == nullptr) {
        return QVariant();
    }
    if (role == Qt::DisplayRole) {
        return cellText(*r, index.column());
    }
    if (role == Qt::BackgroundRole) {
        const QColor tint = query_tint(r->by);
        // An empty variant leaves the view's own background in place; a brush made from an invalid
        // colour would not.
        return tint.isValid() ? QVariant(QBrush(tint)) : QVariant();
    }
    if (role == Qt::ToolTipRole && index.column() == QCOL_NAME) {
        return QString::fromUtf8(r->name);  // as asked: the ACE of an IDN
    }
    if (role == Qt::TextAlignmentRole && index.column() == QCOL_MS) {
        return int(Qt::AlignRight | Qt::AlignVCenter);
    }
    return QVariant();
}

QVariant Cquery_model::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= QCOL_COUNT) {
        return QVariant();
    }
    return QString::fromLatin1(kQueryHeaders[section]);
}

bool Cquery_model::matches(const Cvesk_query_rec& r) const
{
    if (m_filter.isEmpty()) {
        return true;
    }
    const Qt::CaseSensitivity cs = Qt::CaseInsensitive;
    // The name is tried both as asked and as shown, so an international name is found by its ACE
    // form and by its readable one. Time, client and type are not searched.
    return QString::fromUtf8(r.name).contains(m_filter, cs) || cellText(r, QCOL_NAME).contains(m_filter, cs) ||
           resultText(r).contains(m_filter, cs) || byText(r).contains(m_filter, cs);
}

void Cquery_model::addRecords(const Cvesk_query_rec* recs, int count)
{
    if (count <= 0) {
        return;
    }
    // While paused the ring is not touched, so the rows on screen stay as they are. The waiting
    // records are whole copies, not packed ones. With 10 000 waiting, a batch of 5 pushes out the
    // 5 oldest and raises m_skipped by 5.
    if (m_paused) {
        for (int i = 0; i < count; ++i) {
            m_waiting.push_back(recs[i]);
        }
        while (m_waiting.size() > static_cast<size_t>(MaxRows)) {
            m_waiting.pop_front();  // the ring would overwrite it before it could be shown
            ++m_skipped;
        }
        return;
    }
    apply(recs, count);
}

// The record's texts, where they sit in it and their sizes with the NUL; everything before the first is kept as bytes.
struct Cquery_text_field
{
    size_t offset;
    size_t size;
};
// keep writes the texts in this order and bySeq reads them back in the same order, with nothing
// but the NULs to tell them apart. A text field added to the record after client needs its entry
// here, or it comes back as zeros.
static const Cquery_text_field kQueryTexts[] = {
    {offsetof(Cvesk_query_rec, client), VESK_QUERY_CLIENT_SIZE},
    {offsetof(Cvesk_query_rec, name), DNS_NAME_SIZE},
    {offsetof(Cvesk_query_rec, addr), DNS_ADDR_SIZE},
    {offsetof(Cvesk_query_rec, server), DNS_SERVER_SIZE},
    {offsetof(Cvesk_query_rec, rule), VESK_QUERY_RULE_SIZE},
};
// Padding at the end of a struct is smaller than its alignment, so a larger rest after rule means
// that another field follows it, one that neither the head nor the texts would carry.
static_assert(sizeof(Cvesk_query_rec) - offsetof(Cvesk_query_rec, rule) - VESK_QUERY_RULE_SIZE <
                  alignof(Cvesk_query_rec),
              "a field after the texts would not be kept");

void Cquery_model::keep(const Cvesk_query_rec& r)
{
    // Seq 10 002 lands in slot 2, over seq 2. After clear the numbers start again at 0 while
    // m_ring keeps its size, so the old slots are overwritten before any new one is added.
    const size_t at = static_cast<size_t>(m_next % MaxRows);
    if (at >= m_ring.size()) {
        m_ring.emplace_back();  // the ring still growing: at is its size, as seqs are kept in order from 0
    }
    Ckept& k = m_ring[at];
    std::memcpy(k.head, &r, sizeof(k.head));
    k.texts.clear();  // keeps its room: a full ring reuses it
    const char* bytes = reinterpret_cast<const char*>(&r);
    for (const Cquery_text_field& f : kQueryTexts) {
        k.texts.append(bytes + f.offset, strnlen(bytes + f.offset, f.size - 1));
        k.texts.push_back('\0');
    }
    ++m_next;
}

const Cvesk_query_rec& Cquery_model::bySeq(uint64_t seq) const
{
    const Ckept& k = m_ring[static_cast<size_t>(seq % MaxRows)];
    // The slots are used in turn, so the fifth read overwrites what the first one returned. A
    // caller that keeps a reference across further reads must copy the record.
    Cvesk_query_rec& r = m_scratch[m_scratchNext];
    m_scratchNext = (m_scratchNext + 1) % ScratchCopies;
    // Clears what the slot's former record left behind, so the bytes after each text's NUL are
    // zero.
    std::memset(&r, 0, sizeof(r));
    std::memcpy(&r, k.head, sizeof(k.head));
    char* bytes = reinterpret_cast<char*>(&r);
    const char* text = k.texts.c_str();
    for (const Cquery_text_field& f : kQueryTexts) {
        const size_t n = std::strlen(text);  // each was cut to its size less the NUL when kept
        std::memcpy(bytes + f.offset, text, n + 1);
        text += n + 1;
    }
    return r;
}

void Cquery_model::apply(const Cvesk_query_rec* recs, int count)
{
    // From 5 000 records on the view is reset. A batch larger than the ring loses its oldest part
    // first: of 12 000 records the first 2 000 are skipped and get no seq.
    if (count >= MaxRows / 2) {
        // A flood's batch: the view is set anew once rather than told of each row coming and going.
        const int first = count > MaxRows ? count - MaxRows : 0;
        beginResetModel();
        for (int i = first; i < count; ++i) {
            keep(recs[i]);
        }
        m_shown.clear();
        // The test comes before the decrement, so the unsigned counter is not used below zero:
        // with 3 records kept it visits 2, 1 and 0. Going down and appending leaves m_shown newest
        // first.
        for (uint64_t s = m_next; s-- > m_next - static_cast<uint64_t>(keptCount());) {
            if (matches(bySeq(s))) {
                m_shown.push_back(s);
            }
        }
        endResetModel();
        return;
    }
    // The rows whose records the batch overwrites go first, from the bottom of the view.
    const uint64_t end = m_next + static_cast<uint64_t>(count);
    // With m_next at 10 000 and a batch of 3, end is 10 003 and oldest is 3, so seqs 0 to 2 must
    // leave. This has to happen before keep: seq 0 and seq 10 000 share a slot, and a row left
    // behind would show the newer record.
    const uint64_t oldest = end > MaxRows ? end - MaxRows : 0;
    size_t gone = 0;
    // m_shown falls from front to back, so the rows to remove are one block at its end and the
    // search stops at the first that stays.
    while (gone < m_shown.size() && m_shown[m_shown.size() - 1 - gone] < oldest) {
        ++gone;
    }
    if (gone > 0) {
        const int rows = static_cast<int>(m_shown.size());
        beginRemoveRows(QModelIndex(), rows - static_cast<int>(gone), rows - 1);
        m_shown.resize(m_shown.size() - gone);
        endRemoveRows();
    }
    std::vector<uint64_t> fresh;
    for (int i = 0; i < count; ++i) {
        if (matches(recs[i])) {
            // m_next is the seq that keep is about to give this record, so it must be noted before
            // the call.
            fresh.push_back(m_next);
        }
        keep(recs[i]);
    }
    // The ring has taken the batch even when no record matches; a later change of the filter can
    // still bring it up.
    if (fresh.empty()) {
        return;
    }
    // fresh runs oldest first, and pushing each to the front turns the order round: seqs 7, 8, 9
    // become rows 2, 1, 0.
    beginInsertRows(QModelIndex(), 0, static_cast<int>(fresh.size()) - 1);
    for (uint64_t s : fresh) {
        m_shown.push_front(s);  // the newest ends on top
    }
    endInsertRows();
}

void Cquery_model::setFilter(const QString& text)
{
    if (text == m_filter) {
        return;
    }
    m_filter = text;
    beginResetModel();
    m_shown.clear();
    // The whole ring is tested again, so records the old filter hid can return. Those waiting in a
    // pause are tested when they are applied.
    for (uint64_t s = m_next; s-- > m_next - static_cast<uint64_t>(keptCount());) {
        if (matches(bySeq(s))) {
            m_shown.push_back(s);
        }
    }
    endResetModel();
}

void Cquery_model::setPaused(bool paused)
{
    if (paused == m_paused) {
        return;
    }
    m_paused = paused;
    if (paused) {
        // Reset when a pause begins, not when it ends, so the count of the last pause can still be
        // read after resuming.
        m_skipped = 0;
        return;
    }
    // apply needs the records in one block, which a deque does not give. If nothing waited, the
    // count is 0 and apply changes no row.
    std::vector<Cvesk_query_rec> batch(m_waiting.begin(), m_waiting.end());
    m_waiting.clear();
    apply(batch.data(), static_cast<int>(batch.size()));
}

void Cquery_model::clear()
{
    beginResetModel();
    m_shown.clear();
    m_waiting.clear();
    // This alone empties the ring: keptCount becomes 0 and the slots are reused from the first.
    // The filter and the pause stay as they were.
    m_next = 0;
    endResetModel();
}

// One CSV field: quoted when it holds a comma, a quote or a line break, its quotes doubled.
static QString query_csv_field(const QString& text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
        !text.contains(QLatin1Char('\r'))) {
        return text;
    }
    QString quoted = text;
    // Quotes are doubled before the outer pair goes on, or that pair would be doubled too: a"b
    // becomes "a""b".
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

int Cquery_model::exportTo(const QString& path, int format, QString* why) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *why = file.errorString();
        return -1;
    }
    QByteArray out;
    if (format == QUERY_CSV) {
        QStringList head;
        for (const char* h : kQueryHeaders) {
            head << QString::fromLatin1(h);
        }
        out += head.join(',').toUtf8() + "\r\n";
    }
    int rows = 0;
    for (uint64_t s : m_shown) {
        // One read a row, so r stays valid until the row is written.
        const Cvesk_query_rec& r = bySeq(s);
        // The export's time carries the date, the view's only the time of day.
        const QString when = QDateTime::fromMSecsSinceEpoch(r.timeMs).toString(Qt::ISODateWithMs);
        if (format == QUERY_CSV) {
            QStringList fields;
            for (int c = 0; c < QCOL_COUNT; ++c) {
                fields << query_csv_field(c == QCOL_TIME ? when : cellText(r, c));
            }
            out += fields.join(',').toUtf8() + "\r\n";
        } else {
            QJsonObject line;
            for (int c = 0; c < QCOL_COUNT; ++c) {
                // Each value is written as a string, the milliseconds too. QJsonObject sorts its
                // keys, so a line begins with answered_by and not with time.
                line.insert(QLatin1String(kQueryJsonKeys[c]), c == QCOL_TIME ? when : cellText(r, c));
            }
            out += QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n";
        }
        ++rows;
        // Rows are gathered and written in blocks of a little over 1 MiB, which keeps a large
        // export from building up in memory.
        if (out.size() > (1 << 20)) {
            if (file.write(out) != out.size()) {
                *why = file.errorString();
                return -1;
            }
            out.clear();
        }
    }
    // QFile buffers what it is given, so a full disk may show only at the flush. With no rows a
    // JSON export is an empty file and the result is 0.
    if (file.write(out) != out.size() || !file.flush()) {
        *why = file.errorString();
        return -1;
    }
    return rows;
}

// ---------------------------------------------------------------- page

Cfrm_queries::Cfrm_queries(QWidget* parent) : QWidget(parent)
{
    setObjectName("queriesPage");
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    auto* bar = new QToolBar(this);
    bar->setObjectName("queriesToolBar");
    bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_actExport = bar->addAction("Export queries…");
    m_actExport->setObjectName("actExportQueries");
    connect(m_actExport, &QAction::triggered, this, &Cfrm_queries::actExport);
    m_note = new QLabel(bar);
    m_note->setObjectName("queriesNote");
    m_note->setContentsMargins(8, 0, 0, 0);
    bar->addWidget(m_note);
    rows->addWidget(bar);

    m_model = new Cquery_model(this);
    m_model->setObjectName("queriesModel");
    m_table = new QTableView(this);
    m_table->setObjectName("queriesTable");
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setWordWrap(false);
    m_table->verticalHeader()->hide();
    // Fixed row heights and column widths: the view never measures 10 000 rows.
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    m_table->horizontalHeader()->setStretchLastSection(false);
    const int em = fontMetrics().horizontalAdvance(QLatin1Char('m'));
    const int widths[QCOL_COUNT] = {8, 10, 16, 4, 11, 9, 4};
    for (int c = 0; c < QCOL_COUNT; ++c) {
        m_table->setColumnWidth(c, widths[c] * em);
    }
    // Replaces the width of 16 set for this column in the loop above.
    m_table->horizontalHeader()->setSectionResizeMode(QCOL_NAME, QHeaderView::Stretch);  // the rest of the width
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_table, &QWidget::customContextMenuRequested, this, &Cfrm_queries::contextMenu);
    rows->addWidget(m_table, 1);
}

void Cfrm_queries::addDropped(uint64_t dropped)
{
    if (dropped == 0) {
        return;
    }
    // dropped is what was lost since the last call, not a running total.
    m_dropped += dropped;
    updateNote();
}

void Cfrm_queries::updateNote()
{
    m_note->setText(m_dropped == 0 ? QString()
                                   : QString("%1 records dropped: the service answered faster than the window "
                                             "could take them")
                                         .arg(m_dropped));
    m_note->setStyleSheet(m_dropped == 0 ? QString() : QString("color: #a06000;"));
}

void Cfrm_queries::contextMenu(const QPoint& pos)
{
    const QModelIndex index = m_table->indexAt(pos);
    const Cvesk_query_rec* rec = m_model->recordAt(index.row());
    if (rec == nullptr) {
        return;
    }
    const Cvesk_query_rec copy = *rec;  // the ring may move on while the menu is open
    QMenu menu(this);
    menu.setObjectName("queriesMenu");
    QAction* copyName = menu.addAction("Copy name");
    QAction* addHost = menu.addAction("Add as local host…");
    QAction* show = menu.addAction("Show in log");
    // The position comes in the viewport's coordinates, which start below the header, so it is
    // mapped from there. A dismissed menu returns null, which matches none of the actions.
    QAction* chosen = menu.exec(m_table->viewport()->mapToGlobal(pos));
    // The name as the cell shows it, not the ACE form from the tooltip.
    const QString name = Cquery_model::cellText(copy, QCOL_NAME);
    if (chosen == copyName) {
        QApplication::clipboard()->setText(name);
    } else if (chosen == addHost) {
        emit addAsLocalHost(name, copy.hasAddr ? QString::fromUtf8(copy.addr) : QString());
    } else if (chosen == show) {
        emit showInLog(copy);
    }
}

void Cfrm_queries::actExport()
{
    const QString dated = QDate::currentDate().toString("yyyy-MM-dd");
    const QString csv = "CSV (*.csv)";
    const QString json = "JSON lines (*.jsonl)";
    QString filter = csv;
    const QString path = QFileDialog::getSaveFileName(
        this, "Export queries", QDir::home().filePath(QString("brellum-queries-%1.csv").arg(dated)), csv + ";;" + json,
        &filter);
    if (path.isEmpty()) {
        return;
    }
    // Either sign is enough for JSON: the filter chosen in the dialog, or a name ending in .jsonl
    // or .json typed under the CSV filter.
    const int format = filter == json || path.endsWith(".jsonl") || path.endsWith(".json") ? QUERY_JSON : QUERY_CSV;
    QString why;
    const int rows = m_model->exportTo(path, format, &why);
    if (rows < 0) {
        VeskWarningBox("Export queries", QString("'%1' cannot be written: %2.").arg(path, why), this);
        return;
    }
    // The path goes in last, so a percent sign with a digit in it is not taken for a place to
    // fill.
    VeskInfoBox("Export queries", QString("%1 queries written to '%2'.").arg(rows).arg(path), this);
}
