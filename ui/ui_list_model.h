// The rows of a list window as a table model, and the proxy that sorts them for the view.
//
// GUI thread only. The model keeps each cell's stored text (what the table holds, and what the window passes
// back to the store), the text it shows when that differs (a host name in ACE is shown in Unicode) and a tool-tip.
// For sorting, each column gets on first use the rank of every row by the column's key (made once per column into
// one buffer and sorted there), so the proxy's many comparisons are between two integers; any change to the rows
// drops the ranks. bench/list_model times a list of 100 000 rows.
#pragma once

#include <QAbstractProxyModel>
#include <QAbstractTableModel>
#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <initializer_list>
#include <vector>

// How a column's cells are shown and ordered.
enum Evesk_col_kind : int
{
    VESK_COL_TEXT = 0,     // natural order: letter case ignored, runs of digits by value ("ad1002" before "ad10019")
    VESK_COL_NAME = 1,     // a host name stored in ACE: shown in Unicode (the ACE form in the tool-tip), natural order
    VESK_COL_ADDRESS = 2,  // an IP address: by its bytes, IPv4 before IPv6; a text that is neither after them
    VESK_COL_NUMBER = 3,   // a whole number by value; blank cells first, other texts last
};

// The sort keys, as pure functions so they can be checked for any text; keys compare as bytes.
QByteArray VeskNaturalKey(const QString& text);
QByteArray VeskAddressKey(const QString& text);
QByteArray VeskNumberKey(const QString& text);
// A host name as people read it: each ACE label ("xn--...") in Unicode; any other text as it is.
QString VeskNameShown(const QString& stored);

class Cvesk_list_model : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit Cvesk_list_model(QObject* parent);

    void addColumn(const QString& title, int kind);
    int kindOf(int column) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    // DisplayRole: the text shown; EditRole and UserRole: the stored text; ToolTipRole; ForegroundRole when set.
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Replaces every row at once: between beginLoad and endLoad appendRow only collects, and the views hear one
    // reset at the end instead of a signal per row.
    void beginLoad();
    void endLoad();
    // One row, one UTF-8 text per column in column order (missing ones blank).
    void appendRow(std::initializer_list<const char*> texts);
    void appendRow(const QStringList& texts);
    void removeRow(int row);

    // Stored text of a cell, blank outside the table. The setters may also be used while loading.
    QString text(int row, int column) const;
    void setText(int row, int column, const QString& text);
    void setToolTip(int row, int column, const QString& tip);
    // A colour for every cell of the row (an invalid colour: the view's own).
    void setRowColor(int row, const QColor& color);
    // The row whose first key.size() cells hold key, or -1.
    int findRow(const QStringList& key) const;
    // The row's place among all rows by the column's key alone (equal keys, equal ranks), made on first use.
    uint32_t rank(int row, int column) const;
    // Every row's rank in the column, indexed by row (made on first use); null outside the table.
    const uint32_t* ranks(int column) const;

private:
    struct Ccell
    {
        QString text;
        QString shown;  // null when it is the text itself
        QString tip;
    };
    const Ccell* cell(int row, int column) const;
    void fillCell(Ccell* c, int column, const QString& text);
    Ccell* newRow();
    void rowAdded();
    void appendKey(QByteArray* out, int row, int column) const;
    void makeRanks(int column) const;
    void dropRanks();

    QStringList m_titles;
    QVector<int> m_kinds;
    std::vector<Ccell> m_cells;  // row after row, m_titles.size() cells each
    std::vector<QColor> m_rowColors;
    mutable std::vector<std::vector<uint32_t>> m_ranks;  // per column; empty until a sort asks
    int m_rows = 0;
    bool m_loading = false;
};

// The view's side of a Cvesk_list_model: its rows in sorted order. Rows are ordered by the sorted column's rank,
// then the other columns' in order, then the stored texts, then the loaded order, so the order is total and rows
// equal in the sorted column stand in the order of the rest (a name's addresses by their bytes). The order is
// kept up to date (a changed cell, a new or removed row sorts again); a sort keeps the selection through Qt's
// persistent indexes, while a new or removed row resets the view (the list windows reload and select by key).
class Cvesk_list_proxy : public QAbstractProxyModel
{
    Q_OBJECT
public:
    explicit Cvesk_list_proxy(QObject* parent);

    void setSourceModel(QAbstractItemModel* source) override;
    QModelIndex mapToSource(const QModelIndex& proxy) const override;
    QModelIndex mapFromSource(const QModelIndex& source) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void sort(int column, Qt::SortOrder order) override;
    int sortColumn() const { return m_column; }
    Qt::SortOrder sortOrder() const { return m_order; }

private:
    // Sorts m_rows again and renumbers m_place.
    void order();
    void sourceReset();
    void sourceChanged(const QModelIndex& from, const QModelIndex& to, const QVector<int>& roles);

    Cvesk_list_model* m_source = nullptr;
    std::vector<int> m_rows;   // source row of each shown row
    std::vector<int> m_place;  // shown row of each source row
    int m_column = -1;         // not sorted until the view asks
    Qt::SortOrder m_order = Qt::AscendingOrder;
};
