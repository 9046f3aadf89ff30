// The Queries view: one row a finished question, newest on top, from a ring of the last MaxRows records the
// service handed over (service/vesk_query_log.h), filtered by the window's filter text; and its export.
//
// Threads: GUI thread only. The main window takes the records from the service and feeds them in with
// addRecords; while the view is paused they wait (at most MaxRows, the oldest dropped and counted as skipped).
#pragma once

#include "service/vesk_query_log.h"

#include <QAbstractTableModel>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QTableView;

// Column order of the view and of an export.
enum Equery_col : int
{
    QCOL_TIME = 0,
    QCOL_CLIENT,
    QCOL_NAME,
    QCOL_TYPE,
    QCOL_RESULT,
    QCOL_BY,
    QCOL_MS,
    QCOL_COUNT,
};

// Export formats.
enum Equery_format : int
{
    QUERY_CSV = 0,   // RFC 4180: a header line, fields quoted when they hold a comma, a quote or a line break; CR LF
    QUERY_JSON = 1,  // one JSON object a line, the header's names as keys
};

class Cquery_model : public QAbstractTableModel
{
    Q_OBJECT
public:
    static constexpr int MaxRows = 10000;

    explicit Cquery_model(QObject* parent);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Takes count records, oldest first (copied).
    void addRecords(const Cvesk_query_rec* recs, int count);
    // Only rows whose name (as shown or as asked), result or answered-by holds text (any case); "" shows all.
    void setFilter(const QString& text);
    // Paused, records wait; resumed, they are shown.
    void setPaused(bool paused);
    void clear();

    // The record shown in row (0 the newest), or null: a copy made from the ring, valid until a few more reads
    // of the model (copy it to keep it).
    const Cvesk_query_rec* recordAt(int row) const;
    // Records kept in the ring (shown or filtered away).
    int keptCount() const;
    // Records dropped while paused since the last resume.
    uint64_t skippedWhilePaused() const { return m_skipped; }

    // The texts of one record's column, as the view shows them (CSV and JSON write the same).
    static QString cellText(const Cvesk_query_rec& r, int col);
    static QString typeText(uint16_t type);
    static QString resultText(const Cvesk_query_rec& r);
    static QString byText(const Cvesk_query_rec& r);
    // Writes the shown rows, newest first, with a header; the number of rows written, -1 when the file cannot be
    // written (*why says so).
    int exportTo(const QString& path, int format, QString* why) const;

private:
    bool matches(const Cvesk_query_rec& r) const;
    void apply(const Cvesk_query_rec* recs, int count);
    // Stores r as seq m_next and counts it.
    void keep(const Cvesk_query_rec& r);
    // The record of seq, made into one of the scratch copies (valid until ScratchCopies more reads).
    const Cvesk_query_rec& bySeq(uint64_t seq) const;

    // A record as the ring keeps it: its bytes before the texts, then the texts one after another, each with its
    // NUL. A record's texts are mostly short, so this is about a fifth of the record's fixed size.
    struct Ckept
    {
        unsigned char head[offsetof(Cvesk_query_rec, client)];
        std::string texts;
    };
    static constexpr int ScratchCopies = 4;

    std::vector<Ckept> m_ring;  // grows to MaxRows records in room reserved once; seq s at s % MaxRows
    mutable Cvesk_query_rec m_scratch[ScratchCopies];
    mutable int m_scratchNext = 0;
    uint64_t m_next = 0;                    // seq of the next record
    std::deque<uint64_t> m_shown;           // seqs of the rows shown, newest first
    std::deque<Cvesk_query_rec> m_waiting;  // taken while paused, oldest first, at most MaxRows
    uint64_t m_skipped = 0;
    QString m_filter;
    bool m_paused = false;
};

class Cfrm_queries : public QWidget
{
    Q_OBJECT
public:
    explicit Cfrm_queries(QWidget* parent);

    Cquery_model* model() const { return m_model; }
    QTableView* table() const { return m_table; }
    // Records the service could not hand over (its buffer was full) since the window started: shown in the note.
    void addDropped(uint64_t dropped);
    uint64_t droppedTotal() const { return m_dropped; }
    // Asks where to write the shown rows, writes them and says how many went.
    void actExport();

signals:
    void addAsLocalHost(const QString& name, const QString& addr);
    void showInLog(const Cvesk_query_rec& rec);

private:
    void contextMenu(const QPoint& pos);
    void updateNote();

    Cquery_model* m_model = nullptr;
    QTableView* m_table = nullptr;
    QLabel* m_note = nullptr;
    QAction* m_actExport = nullptr;
    uint64_t m_dropped = 0;
};
