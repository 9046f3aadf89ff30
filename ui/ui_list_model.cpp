// The rows of a list window as a table model, and the proxy that sorts them for the view.
#include "ui/ui_list_model.h"

#include "db/db_input.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

// A run of digits in a natural key: this byte, then the run's length without leading zeros, then those digits,
// so a longer number sorts after a shorter one. No other byte of a key is a digit.
constexpr char kDigitRun = '0';
// Key prefixes: what kind of value a key holds, in the order the kinds sort.
constexpr char kKeyBlank = 1;
constexpr char kKeyNumber = 2;
constexpr char kKeyV4 = 4;
constexpr char kKeyV6 = 6;
constexpr char kKeyText = 8;
// Cells longer than this many characters carry their text as their tool-tip too: the list windows' columns stop
// growing at about this width.
constexpr int kLongCell = 28;

}  // namespace

// Appends the natural key of text to out, without a buffer of its own: a column's keys are made in a row.
static void vesk_append_natural_key(QByteArray* out, const QString& text)
{
    out->append(kKeyText);
    const QChar* p = text.constData();
    const int n = text.size();
    for (int i = 0; i < n;) {
        const ushort u = p[i].unicode();
        if (u >= '0' && u <= '9') {
            int end = i;
            while (end < n && p[end].unicode() >= '0' && p[end].unicode() <= '9') {
                ++end;
            }
            int start = i;
            while (start < end - 1 && p[start].unicode() == '0') {
                ++start;  // 007 is 7; a lone 0 stays
            }
            const int digits = qMin(end - start, 255);  // a name is at most 255 bytes
            out->append(kDigitRun);
            out->append(static_cast<char>(digits));
            for (int d = start; d < start + digits; ++d) {
                out->append(static_cast<char>(p[d].unicode()));
            }
            i = end;
        } else if (u < 0x80) {
            out->append(static_cast<char>(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u));
            ++i;
        } else {
            // Beyond ASCII: fold the character (a surrogate pair whole) and append its UTF-8.
            const int len = QChar::isHighSurrogate(u) && i + 1 < n && p[i + 1].isLowSurrogate() ? 2 : 1;
            out->append(QString(p + i, len).toCaseFolded().toUtf8());
            i += len;
        }
    }
}

QByteArray VeskNaturalKey(const QString& text)
{
    QByteArray key;
    key.reserve(text.size() + 8);
    vesk_append_natural_key(&key, text);
    return key;
}

QByteArray VeskAddressKey(const QString& text)
{
    // A DoT server may carry its certificate's name after a '#': the address orders, the name then breaks ties.
    const QString trimmed = text.trimmed();
    const int hash = trimmed.indexOf(QLatin1Char('#'));
    const QByteArray bytes = (hash < 0 ? trimmed : trimmed.left(hash)).toLatin1();
    unsigned char buf[16] = {};
    QByteArray key;
    if (inet_pton(AF_INET, bytes.constData(), buf) == 1) {
        key.append(kKeyV4);
        key.append(reinterpret_cast<const char*>(buf), 4);
    } else if (inet_pton(AF_INET6, bytes.constData(), buf) == 1) {
        key.append(kKeyV6);
        key.append(reinterpret_cast<const char*>(buf), 16);
    } else {
        return VeskNaturalKey(text);
    }
    if (hash >= 0) {
        key.append(VeskNaturalKey(trimmed.mid(hash)));
    }
    return key;
}

QByteArray VeskNumberKey(const QString& text)
{
    if (text.trimmed().isEmpty()) {
        return QByteArray(1, kKeyBlank);
    }
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok);
    if (!ok) {
        return VeskNaturalKey(text);
    }
    // Big-endian with the sign bit flipped: byte order is then numeric order, negatives first.
    const quint64 u = static_cast<quint64>(v) ^ (quint64(1) << 63);
    QByteArray key(9, kKeyNumber);
    for (int i = 0; i < 8; ++i) {
        key[8 - i] = static_cast<char>((u >> (8 * i)) & 0xff);
    }
    return key;
}

QString VeskNameShown(const QString& stored)
{
    // Most names hold no "--" at all: that cheap look first, the case-blind one only then.
    if (!stored.contains(QLatin1String("--")) || !stored.contains(QLatin1String("xn--"), Qt::CaseInsensitive)) {
        return stored;
    }
    // A label that does not decode is shown as stored.
    return QString::fromStdString(input_host_shown(stored.toStdString()));
}

Cvesk_list_model::Cvesk_list_model(QObject* parent) : QAbstractTableModel(parent) {}

void Cvesk_list_model::addColumn(const QString& title, int kind)
{
    // Columns are set up before the first row; a column added later would shift every stored cell.
    if (m_rows != 0) {
        return;
    }
    beginResetModel();
    m_titles.append(title);
    m_kinds.append(kind);
    endResetModel();
}

int Cvesk_list_model::kindOf(int column) const
{
    return column >= 0 && column < m_kinds.size() ? m_kinds.at(column) : VESK_COL_TEXT;
}

int Cvesk_list_model::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int Cvesk_list_model::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_titles.size();
}

const Cvesk_list_model::Ccell* Cvesk_list_model::cell(int row, int column) const
{
    if (row < 0 || row >= m_rows || column < 0 || column >= m_titles.size()) {
        return nullptr;
    }
    return &m_cells[static_cast<size_t>(row) * static_cast<size_t>(m_titles.size()) + static_cast<size_t>(column)];
}

QVariant Cvesk_list_model::data(const QModelIndex& index, int role) const
{
    const Ccell* c = cell(index.row(), index.column());
    if (c == nullptr) {
        return QVariant();
    }
    switch (role) {
    case Qt::DisplayRole:
        return c->shown.isNull() ? c->text : c->shown;
    case Qt::EditRole:
    case Qt::UserRole:
        return c->text;
    case Qt::ToolTipRole:
        if (!c->tip.isEmpty()) {
            return c->tip;
        }
        if (!c->shown.isNull()) {
            return c->text;  // the stored form of what is shown
        }
        // A text that may be cut in its column, whole.
        return c->text.size() > kLongCell ? QVariant(c->text) : QVariant();
    case Qt::ForegroundRole: {
        const QColor& color = m_rowColors[static_cast<size_t>(index.row())];
        return color.isValid() ? QVariant(color) : QVariant();
    }
    default:
        return QVariant();
    }
}

QVariant Cvesk_list_model::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_titles.size()) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    return m_titles.at(section);
}

void Cvesk_list_model::beginLoad()
{
    beginResetModel();
    m_loading = true;
    m_cells.clear();
    m_rowColors.clear();
    m_rows = 0;
    dropRanks();
}

void Cvesk_list_model::endLoad()
{
    m_loading = false;
    endResetModel();
}

void Cvesk_list_model::fillCell(Ccell* c, int column, const QString& text)
{
    c->text = text;
    c->shown = QString();
    if (kindOf(column) == VESK_COL_NAME) {
        const QString shown = VeskNameShown(text);
        if (shown != text) {
            c->shown = shown;
        }
    }
}

// Adds one blank row at the end and gives its first cell; nullptr without columns.
Cvesk_list_model::Ccell* Cvesk_list_model::newRow()
{
    const int columns = m_titles.size();
    if (columns == 0) {
        return nullptr;
    }
    if (!m_loading) {
        beginInsertRows(QModelIndex(), m_rows, m_rows);
    }
    m_cells.resize(m_cells.size() + static_cast<size_t>(columns));
    m_rowColors.emplace_back();
    ++m_rows;
    return &m_cells[static_cast<size_t>(m_rows - 1) * static_cast<size_t>(columns)];
}

void Cvesk_list_model::rowAdded()
{
    if (!m_loading) {
        dropRanks();
        endInsertRows();
    }
}

void Cvesk_list_model::appendRow(const QStringList& texts)
{
    Ccell* row = newRow();
    if (row == nullptr) {
        return;
    }
    for (int i = 0; i < m_titles.size(); ++i) {
        fillCell(row + i, i, i < texts.size() ? texts.at(i) : QString());
    }
    rowAdded();
}

void Cvesk_list_model::appendRow(std::initializer_list<const char*> texts)
{
    Ccell* row = newRow();
    if (row == nullptr) {
        return;
    }
    int i = 0;
    for (const char* t : texts) {
        if (i == m_titles.size()) {
            break;
        }
        fillCell(row + i, i, QString::fromUtf8(t));
        ++i;
    }
    rowAdded();
}

void Cvesk_list_model::removeRow(int row)
{
    if (row < 0 || row >= m_rows) {
        return;
    }
    const auto columns = static_cast<std::ptrdiff_t>(m_titles.size());
    beginRemoveRows(QModelIndex(), row, row);
    const auto first = m_cells.begin() + static_cast<std::ptrdiff_t>(row) * columns;
    m_cells.erase(first, first + columns);
    m_rowColors.erase(m_rowColors.begin() + row);
    --m_rows;
    dropRanks();
    endRemoveRows();
}

QString Cvesk_list_model::text(int row, int column) const
{
    const Ccell* c = cell(row, column);
    return c == nullptr ? QString() : c->text;
}

void Cvesk_list_model::setText(int row, int column, const QString& text)
{
    Ccell* c = const_cast<Ccell*>(cell(row, column));
    if (c == nullptr || c->text == text) {
        return;
    }
    fillCell(c, column, text);
    if (column < static_cast<int>(m_ranks.size())) {
        m_ranks[static_cast<size_t>(column)].clear();
    }
    if (m_loading) {
        return;  // the reset at endLoad tells the views
    }
    const QModelIndex at = index(row, column);
    emit dataChanged(at, at);
}

void Cvesk_list_model::setToolTip(int row, int column, const QString& tip)
{
    Ccell* c = const_cast<Ccell*>(cell(row, column));
    if (c == nullptr || c->tip == tip) {
        return;
    }
    c->tip = tip;
    if (m_loading) {
        return;
    }
    const QModelIndex at = index(row, column);
    emit dataChanged(at, at, {Qt::ToolTipRole});
}

void Cvesk_list_model::setRowColor(int row, const QColor& color)
{
    if (row < 0 || row >= m_rows || m_rowColors[static_cast<size_t>(row)] == color) {
        return;
    }
    m_rowColors[static_cast<size_t>(row)] = color;
    if (m_loading) {
        return;
    }
    emit dataChanged(index(row, 0), index(row, m_titles.size() - 1), {Qt::ForegroundRole});
}

int Cvesk_list_model::findRow(const QStringList& key) const
{
    if (key.isEmpty() || key.size() > m_titles.size()) {
        return -1;
    }
    for (int row = 0; row < m_rows; ++row) {
        bool same = true;
        for (int c = 0; c < key.size() && same; ++c) {
            same = cell(row, c)->text == key.at(c);
        }
        if (same) {
            return row;
        }
    }
    return -1;
}

void Cvesk_list_model::appendKey(QByteArray* out, int row, int column) const
{
    const Ccell* c = cell(row, column);
    if (c == nullptr) {
        return;
    }
    const QString& shown = c->shown.isNull() ? c->text : c->shown;
    switch (kindOf(column)) {
    case VESK_COL_ADDRESS:
        out->append(VeskAddressKey(shown));
        break;
    case VESK_COL_NUMBER:
        out->append(VeskNumberKey(shown));
        break;
    default:
        vesk_append_natural_key(out, shown);
        break;
    }
}

void Cvesk_list_model::makeRanks(int column) const
{
    // Every key in one buffer, and the rows sorted by (first 8 key bytes, then the rest): the comparisons stay in
    // a few contiguous megabytes instead of chasing one allocation per cell.
    struct Centry
    {
        uint64_t head;  // the key's first 8 bytes, big-endian, zero-padded
        uint32_t off;
        uint32_t len;
        uint32_t row;
    };
    const auto n = static_cast<size_t>(m_rows);
    std::vector<Centry> entries(n);
    QByteArray keys;
    keys.reserve(static_cast<int>(n) * 24);
    for (size_t r = 0; r < n; ++r) {
        const int off = keys.size();
        appendKey(&keys, static_cast<int>(r), column);
        const int len = keys.size() - off;
        // The kind byte is left out of the head: most keys of a column share it.
        uint64_t head = 0;
        for (int i = 1; i < 9; ++i) {
            head = head << 8 | (i < len ? static_cast<uint8_t>(keys.at(off + i)) : 0u);
        }
        entries[r] = {head, static_cast<uint32_t>(off), static_cast<uint32_t>(len), static_cast<uint32_t>(r)};
    }
    const char* base = keys.constData();
    auto cmp = [base](const Centry& a, const Centry& b) {
        if (a.head != b.head && base[a.off] == base[b.off]) {
            return a.head < b.head ? -1 : 1;
        }
        const int c = std::memcmp(base + a.off, base + b.off, std::min(a.len, b.len));
        if (c != 0) {
            return c;
        }
        return a.len == b.len ? 0 : (a.len < b.len ? -1 : 1);
    };
    std::sort(entries.begin(), entries.end(), [&cmp](const Centry& a, const Centry& b) { return cmp(a, b) < 0; });
    std::vector<uint32_t>& ranks = m_ranks[static_cast<size_t>(column)];
    ranks.assign(n, 0);
    uint32_t rank = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && cmp(entries[i - 1], entries[i]) != 0) {
            rank = static_cast<uint32_t>(i);
        }
        ranks[entries[i].row] = rank;
    }
}

void Cvesk_list_model::dropRanks()
{
    m_ranks.assign(static_cast<size_t>(m_titles.size()), std::vector<uint32_t>());
}

const uint32_t* Cvesk_list_model::ranks(int column) const
{
    if (column < 0 || column >= m_titles.size() || m_rows == 0) {
        return nullptr;
    }
    if (m_ranks.size() != static_cast<size_t>(m_titles.size())) {
        m_ranks.assign(static_cast<size_t>(m_titles.size()), std::vector<uint32_t>());
    }
    std::vector<uint32_t>& ranks = m_ranks[static_cast<size_t>(column)];
    if (ranks.size() != static_cast<size_t>(m_rows)) {
        makeRanks(column);
    }
    return ranks.data();
}

uint32_t Cvesk_list_model::rank(int row, int column) const
{
    const uint32_t* all = ranks(column);
    return all == nullptr || row < 0 || row >= m_rows ? 0 : all[row];
}

Cvesk_list_proxy::Cvesk_list_proxy(QObject* parent) : QAbstractProxyModel(parent) {}

void Cvesk_list_proxy::setSourceModel(QAbstractItemModel* source)
{
    beginResetModel();
    if (m_source != nullptr) {
        disconnect(m_source, nullptr, this, nullptr);
    }
    m_source = qobject_cast<Cvesk_list_model*>(source);
    QAbstractProxyModel::setSourceModel(m_source);
    if (m_source != nullptr) {
        connect(m_source, &QAbstractItemModel::modelAboutToBeReset, this, &Cvesk_list_proxy::beginResetModel);
        connect(m_source, &QAbstractItemModel::modelReset, this, &Cvesk_list_proxy::sourceReset);
        connect(m_source, &QAbstractItemModel::rowsAboutToBeInserted, this, &Cvesk_list_proxy::beginResetModel);
        connect(m_source, &QAbstractItemModel::rowsInserted, this, &Cvesk_list_proxy::sourceReset);
        connect(m_source, &QAbstractItemModel::rowsAboutToBeRemoved, this, &Cvesk_list_proxy::beginResetModel);
        connect(m_source, &QAbstractItemModel::rowsRemoved, this, &Cvesk_list_proxy::sourceReset);
        connect(m_source, &QAbstractItemModel::dataChanged, this, &Cvesk_list_proxy::sourceChanged);
    }
    order();
    endResetModel();
}

void Cvesk_list_proxy::sourceReset()
{
    order();
    endResetModel();
}

void Cvesk_list_proxy::order()
{
    const int n = m_source == nullptr ? 0 : m_source->rowCount();
    m_rows.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        m_rows[static_cast<size_t>(i)] = i;
    }
    if (m_column >= 0 && m_column < (m_source == nullptr ? 0 : m_source->columnCount()) && n > 1) {
        const Cvesk_list_model* m = m_source;
        const int sorted = m_column;
        const int columns = m->columnCount();
        const uint32_t* first = m->ranks(sorted);
        std::vector<const uint32_t*> others(static_cast<size_t>(columns), nullptr);  // made on the first tie
        auto less = [m, first, sorted, columns, &others](int a, int b) {
            if (first[a] != first[b]) {
                return first[a] < first[b];
            }
            for (int c = 0; c < columns; ++c) {
                if (c == sorted) {
                    continue;
                }
                const uint32_t*& r = others[static_cast<size_t>(c)];
                if (r == nullptr) {
                    r = m->ranks(c);
                }
                if (r[a] != r[b]) {
                    return r[a] < r[b];
                }
            }
            // Keys equal (only letter case or leading zeros differ): the stored texts, then the loaded order.
            for (int c = 0; c < columns; ++c) {
                const int next = QString::compare(m->text(a, c), m->text(b, c));
                if (next != 0) {
                    return next < 0;
                }
            }
            return a < b;
        };
        // First by the sorted column's rank alone, packed with the row into one integer: a sort of plain numbers.
        // Only the runs of equal rank then need the full comparison, which is rarely more than a few rows.
        const bool up = m_order == Qt::AscendingOrder;
        std::vector<uint64_t> packed(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const uint32_t r = up ? first[i] : UINT32_MAX - first[i];
            packed[static_cast<size_t>(i)] = static_cast<uint64_t>(r) << 32 | static_cast<uint32_t>(i);
        }
        std::sort(packed.begin(), packed.end());
        for (int i = 0; i < n; ++i) {
            m_rows[static_cast<size_t>(i)] = static_cast<int>(packed[static_cast<size_t>(i)] & 0xffffffffu);
        }
        for (size_t start = 0; start < packed.size();) {
            size_t end = start + 1;
            while (end < packed.size() && packed[end] >> 32 == packed[start] >> 32) {
                ++end;
            }
            if (end - start > 1) {
                const auto from = m_rows.begin() + static_cast<std::ptrdiff_t>(start);
                const auto to = m_rows.begin() + static_cast<std::ptrdiff_t>(end);
                if (up) {
                    std::sort(from, to, less);
                } else {
                    std::sort(from, to, [&less](int a, int b) { return less(b, a); });
                }
            }
            start = end;
        }
    }
    m_place.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        m_place[static_cast<size_t>(m_rows[static_cast<size_t>(i)])] = i;
    }
}

void Cvesk_list_proxy::sort(int column, Qt::SortOrder order)
{
    m_column = column;
    m_order = order;
    emit layoutAboutToBeChanged(QList<QPersistentModelIndex>(), QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList sources;
    sources.reserve(before.size());
    for (const QModelIndex& i : before) {
        sources << mapToSource(i);
    }
    this->order();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& src : sources) {
        after << mapFromSource(src);
    }
    changePersistentIndexList(before, after);
    emit layoutChanged(QList<QPersistentModelIndex>(), QAbstractItemModel::VerticalSortHint);
}

void Cvesk_list_proxy::sourceChanged(const QModelIndex& from, const QModelIndex& to, const QVector<int>& roles)
{
    const bool shown = roles.isEmpty() || roles.contains(Qt::DisplayRole);
    if (shown && m_column >= 0) {
        // A changed text may move its row (a rank of any column can break a tie in the sorted one).
        sort(m_column, m_order);
    }
    for (int r = from.row(); r <= to.row(); ++r) {
        const QModelIndex left = mapFromSource(m_source->index(r, from.column()));
        const QModelIndex right = mapFromSource(m_source->index(r, to.column()));
        emit dataChanged(left, right, roles);
    }
}

QModelIndex Cvesk_list_proxy::mapToSource(const QModelIndex& proxy) const
{
    if (m_source == nullptr || !proxy.isValid() || proxy.row() < 0 ||
        static_cast<size_t>(proxy.row()) >= m_rows.size()) {
        return QModelIndex();
    }
    return m_source->index(m_rows[static_cast<size_t>(proxy.row())], proxy.column());
}

QModelIndex Cvesk_list_proxy::mapFromSource(const QModelIndex& source) const
{
    if (!source.isValid() || source.row() < 0 || static_cast<size_t>(source.row()) >= m_place.size()) {
        return QModelIndex();
    }
    return createIndex(m_place[static_cast<size_t>(source.row())], source.column());
}

QModelIndex Cvesk_list_proxy::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) {
        return QModelIndex();
    }
    return createIndex(row, column);
}

QModelIndex Cvesk_list_proxy::parent(const QModelIndex& child) const
{
    Q_UNUSED(child);
    return QModelIndex();  // a flat table
}

int Cvesk_list_proxy::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

bool Cvesk_list_proxy::hasChildren(const QModelIndex& parent) const
{
    // Asked of every row when the view lays out: a flat table answers without mapping.
    return !parent.isValid() && !m_rows.empty();
}

int Cvesk_list_proxy::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() || m_source == nullptr ? 0 : m_source->columnCount();
}

QVariant Cvesk_list_proxy::headerData(int section, Qt::Orientation orientation, int role) const
{
    return m_source == nullptr ? QVariant() : m_source->headerData(section, orientation, role);
}
