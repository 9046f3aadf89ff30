// The list window and OK/Cancel dialog that both maintenance windows build on, and the small helpers of the UI.
#include "ui/ui_comm.h"

#include "db/db.h"
#include "db/db_input.h"
#include "platform/base/kov_str.h"
#include "ui/ui_list_model.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

// Outside any namespace, as Q_INIT_RESOURCE requires.
static void vesk_register_images()
{
    Q_INIT_RESOURCE(vesk);
}

void VeskInitResources()
{
    static bool done = false;  // GUI thread only
    if (!done) {
        vesk_register_images();
        done = true;
    }
}

void EnableEditControl(QLineEdit* edit)
{
    if (edit != nullptr) {
        edit->setEnabled(true);
    }
}

void DisableEditControl(QLineEdit* edit)
{
    if (edit != nullptr) {
        edit->setEnabled(false);
    }
}

int KovCopyQStr(char* dst, const QString& src, int max)
{
    if (dst == nullptr) {
        return 4;
    }
    const QByteArray bytes = src.toUtf8();
    // Cut whole characters only: half a character would make another text than the one shown.
    const size_t fit = input_utf8_fit(bytes.constData(), static_cast<size_t>(bytes.size()), static_cast<size_t>(max));
    KovCopyStr(dst, bytes.left(static_cast<int>(fit)).constData(), static_cast<int>(fit));
    return 0;
}

int KovQStringToTmpStr(const QString& src, Ckov_tmp_str* dst)
{
    if (dst == nullptr) {
        return 4;
    }
    const QByteArray bytes = src.toUtf8();
    dst->init(bytes.constData(), bytes.size());
    return 0;
}

QLabel* VeskFieldLabel(const char* text, const char* name, QWidget* parent)
{
    QLabel* label = new QLabel(text, parent);
    label->setObjectName(name);
    return label;
}

void VeskCellToBuf(const QString& cell, char* buf, int size)
{
    KovMemReset(buf, static_cast<size_t>(size));
    KovCopyQStr(buf, cell, size - 1);
}

// The first of the application's screens; null only while no screen is attached.
static QScreen* vesk_primary_screen()
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    return screens.isEmpty() ? nullptr : screens.first();
}

QSize WinDesktopSize()
{
    QScreen* screen = vesk_primary_screen();
    if (screen == nullptr) {
        return QSize(0, 0);
    }
    const QRect geo = screen->geometry();
    return QSize(geo.right() - geo.left() + 1, geo.bottom() - geo.top() + 1);
}

int WinDesktopWidth()
{
    return WinDesktopSize().width();
}

QSize WinAvailableSize()
{
    QScreen* screen = vesk_primary_screen();
    return screen == nullptr ? QSize(0, 0) : screen->availableGeometry().size();
}

QSize VeskHalfSize(const QSize& screen)
{
    // w * 0.5 rounded half up, in integers so no floating-point edge can move a pixel.
    return QSize((screen.width() + 1) / 2, (screen.height() + 1) / 2);
}

QPoint VeskCenterPos(const QSize& avail, const QSize& win)
{
    return QPoint((avail.width() - win.width()) / 2, (avail.height() - win.height()) / 2);
}

int VeskDialogWidth(int screenWidth)
{
    // The products w * 0.3 / 0.4 / 0.6 truncated, computed exactly in integers.
    if (screenWidth >= 2048) {
        return screenWidth * 3 / 10;
    }
    if (screenWidth >= 1400) {
        return screenWidth * 4 / 10;
    }
    return screenWidth * 6 / 10;
}

QIcon VeskSquareIcon(const char* path)
{
    // A picture that is not square is drawn shorter, and its button's label then sits higher than its neighbours'.
    const QPixmap pix(path);
    const int side = qMax(pix.width(), pix.height());
    if (pix.isNull() || pix.width() == pix.height()) {
        return QIcon(pix);
    }
    QPixmap square(side, side);
    square.fill(Qt::transparent);
    QPainter painter(&square);
    painter.drawPixmap((side - pix.width()) / 2, (side - pix.height()) / 2, pix);
    painter.end();
    return QIcon(square);
}

Qt::WindowFlags VeskDialogFlags()
{
    return Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
           Qt::MSWindowsFixedSizeDialogHint;
}

QWidget* VeskBoxParent(QWidget* parent)
{
    if (parent != nullptr) {
        return parent;
    }
    QWidget* active = QApplication::activeModalWidget();
    return active != nullptr ? active : QApplication::activeWindow();
}

// A modal box of the program's kind: over its window, without minimise and maximise.
static int vesk_box(QMessageBox::Icon icon, const char* name, const QString& title, const QString& text,
                    QMessageBox::StandardButtons buttons, QWidget* parent)
{
    QMessageBox box(icon, title, text, buttons, VeskBoxParent(parent), VeskDialogFlags());
    box.setObjectName(name);
    box.setAttribute(Qt::WA_KeyboardFocusChange);  // the focused button shows its mark from the start
    if (buttons & QMessageBox::No) {
        box.setDefaultButton(QMessageBox::No);
    }
    return box.exec();
}

void VeskWarningBox(const QString& title, const QString& text, QWidget* parent)
{
    vesk_box(QMessageBox::Warning, "warningBox", title, text, QMessageBox::Ok, parent);
}

bool VeskConfirmBox(const QString& title, const QString& text, QWidget* parent)
{
    return vesk_box(QMessageBox::Question, "confirmBox", title, text, QMessageBox::Yes | QMessageBox::No, parent) ==
           QMessageBox::Yes;
}

void VeskInfoBox(const QString& title, const QString& text, QWidget* parent)
{
    vesk_box(QMessageBox::Information, "infoBox", title, text, QMessageBox::Ok, parent);
}

QPoint VeskBesidePos(const QRect& avail, const QRect& parentFrame, const QSize& win)
{
    constexpr int kGap = 8;
    constexpr int kOffset = 48;
    int x = parentFrame.right() + 1 + kGap;
    int y = parentFrame.top();
    if (x + win.width() - 1 > avail.right()) {
        x = parentFrame.left() - kGap - win.width();
        if (x < avail.left()) {
            // No room on either side: down and right of the parent's corner, so its log stays in sight there.
            x = parentFrame.left() + kOffset;
            y = parentFrame.top() + kOffset;
        }
    }
    x = qBound(avail.left(), x, qMax(avail.left(), avail.right() + 1 - win.width()));
    y = qBound(avail.top(), y, qMax(avail.top(), avail.bottom() + 1 - win.height()));
    return QPoint(x, y);
}

// The selected row as shown, or -1. Only a selected row counts: a row that merely holds the keyboard focus is too
// faint to act on.
static int vesk_selected_row(const QTreeView* view)
{
    if (view->model() == nullptr || view->selectionModel() == nullptr) {
        return -1;
    }
    const QModelIndexList rows = view->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

// Cells sized to their text leave neighbouring columns touching; a little room on each side keeps them apart.
class Cvesk_cell_delegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return QStyledItemDelegate::sizeHint(option, index) + QSize(16, 4);
    }
};

bool VeskMemoryOnly()
{
    return localDB == nullptr && cacheDB != nullptr;
}

int VeskUnsavedRows()
{
    if (!VeskMemoryOnly()) {
        return 0;
    }
    // In memory only the tables start empty: every row there was added since and goes with the program.
    int rows = 0;
    for (const char* sql : {"select count(*) from tbl_host", "select count(*) from tbl_dot"}) {
        Cdb_query q(cacheDB);
        if (q.prepare(sql) == 0 && q.step() == kDbRow) {
            rows += static_cast<int>(q.getRowIntVal(0));
        }
    }
    return rows;
}

Cfrm_list::Cfrm_list(QWidget* parent) : QDialog(parent, Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    VeskInitResources();
    m_layout = new QVBoxLayout(this);
    m_layout->setObjectName("listLayout");

    m_toolBar = new QToolBar(this);
    m_toolBar->setObjectName("listToolBar");
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_toolBar->setStyleSheet("QToolBar{border:0}");
    m_layout->addWidget(m_toolBar);

    m_view = new QTreeView(this);
    m_view->setObjectName("recordView");
    m_view->setRootIsDecorated(false);
    m_view->setAlternatingRowColors(true);
    m_view->setUniformRowHeights(true);  // a long list is laid out without measuring every row
    m_view->setSortingEnabled(true);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->header()->setSectionsMovable(false);
    m_view->header()->setStretchLastSection(true);
    m_view->setItemDelegate(new Cvesk_cell_delegate(m_view));
    // The selected row stays as plain to see when the window is not the active one: Delete acts on it.
    QPalette pal = m_view->palette();
    pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Active, QPalette::Highlight));
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText, pal.color(QPalette::Active, QPalette::HighlightedText));
    m_view->setPalette(pal);

    struct Cact_def
    {
        QAction** slot;
        const char* name;
        const char* icon;
        const char* text;
        const char* key;
        bool needsRow;
    };
    const Cact_def defs[] = {
        {&m_actAdd, "actAdd", ":/images/add.png", QT_TRANSLATE_NOOP("Cfrm_list", "Add"),
         QT_TRANSLATE_NOOP("Cfrm_list", "A"), false},
        {&m_actEdit, "actEdit", ":/images/edit.png", QT_TRANSLATE_NOOP("Cfrm_list", "Edit"),
         QT_TRANSLATE_NOOP("Cfrm_list", "E"), true},
        {&m_actDelete, "actDelete", ":/images/del.png", QT_TRANSLATE_NOOP("Cfrm_list", "Delete"),
         QT_TRANSLATE_NOOP("Cfrm_list", "Delete"), true},
    };
    for (const Cact_def& def : defs) {
        *def.slot = addListAction(def.name, def.icon, QCoreApplication::translate("Cfrm_list", def.text),
                                  QKeySequence(QCoreApplication::translate("Cfrm_list", def.key)), def.needsRow);
    }
    m_layout->addWidget(m_view);

    connect(m_actAdd, &QAction::triggered, this, &Cfrm_list::actAdd);
    connect(m_actEdit, &QAction::triggered, this, &Cfrm_list::actEdit);
    connect(m_actDelete, &QAction::triggered, this, &Cfrm_list::actDelete);
    connect(m_view, &QTreeView::doubleClicked, this, &Cfrm_list::doubleClicked);
    m_view->installEventFilter(this);
}

bool Cfrm_list::eventFilter(QObject* watched, QEvent* event)
{
    // The view makes its first row current, unselected, when it takes the focus: the first arrow key then selects
    // that row instead of moving past it, so the keyboard reaches the first row at all.
    if (watched == m_view && event->type() == QEvent::KeyPress && m_view->selectionModel() != nullptr &&
        !m_view->selectionModel()->hasSelection() && m_view->currentIndex().isValid()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Down || key == Qt::Key_Up || key == Qt::Key_Space) {
            m_view->selectionModel()->select(m_view->currentIndex(),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void Cfrm_list::addColumn(const QString& title, bool final, int kind)
{
    m_titles.append(title);
    m_kinds.append(kind);
    if (!final || m_model != nullptr) {
        return;
    }
    m_model = new Cvesk_list_model(this);
    m_model->setObjectName("recordModel");
    for (int i = 0; i < m_titles.size(); ++i) {
        m_model->addColumn(m_titles.at(i), m_kinds.at(i));
    }
    m_proxy = new Cvesk_list_proxy(this);
    m_proxy->setObjectName("recordProxy");
    m_proxy->setSourceModel(m_model);
    m_view->setModel(m_proxy);
    m_view->sortByColumn(0, Qt::AscendingOrder);
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, &Cfrm_list::updateActions);
    connect(m_proxy, &QAbstractItemModel::modelReset, this, &Cfrm_list::updateActions);
    connect(m_proxy, &QAbstractItemModel::rowsRemoved, this, &Cfrm_list::updateActions);
}

void Cfrm_list::setListTitle(const QString& title)
{
    m_title = title;
    setWindowTitle(VeskMemoryOnly() ? title + " (in memory only: changes are lost on quit)" : title);
}

void Cfrm_list::updateActions()
{
    const bool row = vesk_selected_row(m_view) >= 0;
    for (QAction* act : m_rowActions) {
        act->setEnabled(row);
    }
}

void Cfrm_list::confirmDelete(const QString& kind, const QString& entry, const std::function<bool()>& stored,
                              const std::function<int()>& del)
{
    const QString what = kind + " " + entry;
    if (!VeskConfirmBox("Delete " + kind, "Delete " + what + "?", this)) {
        return;
    }
    // A delete that finds no row has not done what was asked: the row stays, and the user is told.
    const QString upper = what.left(1).toUpper() + what.mid(1);
    if (!stored()) {
        VeskWarningBox("Not deleted", upper + " is not stored as shown, so nothing was deleted.", this);
        return;
    }
    const int rc = del();
    if (rc != 0) {
        VeskWarningBox("Not deleted", QString("%1 could not be deleted (code %2).").arg(upper).arg(rc), this);
        return;
    }
    reload();
}

QAction* Cfrm_list::addListAction(const char* name, const char* icon, const QString& text, const QKeySequence& key,
                                  bool needsRow)
{
    QAction* act = new QAction(VeskSquareIcon(icon), text, this);
    act->setObjectName(name);
    act->setShortcut(key);
    if (!key.isEmpty()) {
        act->setToolTip(QString("%1 (%2)").arg(text, key.toString(QKeySequence::NativeText)));
    }
    m_toolBar->addAction(act);
    if (needsRow) {
        m_rowActions.append(act);
        act->setEnabled(vesk_selected_row(m_view) >= 0);
    }
    return act;
}

int Cfrm_list::rowCount() const
{
    return m_proxy == nullptr ? 0 : m_proxy->rowCount();
}

int Cfrm_list::sourceRow(int row) const
{
    if (m_proxy == nullptr || row < 0 || row >= m_proxy->rowCount()) {
        return -1;
    }
    return m_proxy->mapToSource(m_proxy->index(row, 0)).row();
}

QString Cfrm_list::getItemValue(int row, int column) const
{
    return m_model == nullptr ? QString() : m_model->text(sourceRow(row), column);
}

void Cfrm_list::setItemValue(int row, int column, const QVariant& value)
{
    if (m_model != nullptr) {
        m_model->setText(sourceRow(row), column, value.toString());
    }
}

void Cfrm_list::deleteRow(int row)
{
    if (m_model != nullptr) {
        m_model->removeRow(sourceRow(row));
    }
}

void Cfrm_list::deleteAllRows()
{
    if (m_model != nullptr) {
        m_model->beginLoad();
        m_model->endLoad();
    }
}

bool Cfrm_list::isSelected()
{
    if (m_model != nullptr && vesk_selected_row(m_view) >= 0) {
        return true;
    }
    VeskWarningBox("Wrong operation", "No record is selected", this);
    return false;
}

int Cfrm_list::selectedRow()
{
    if (!isSelected()) {
        return -1;
    }
    return vesk_selected_row(m_view);
}

QStringList Cfrm_list::selectedKey() const
{
    QStringList key;
    const int row = vesk_selected_row(m_view);
    for (int c = 0; row >= 0 && c < m_keyColumns; ++c) {
        key << getItemValue(row, c);
    }
    return key;
}

bool Cfrm_list::selectKey(const QStringList& key)
{
    if (m_model == nullptr || key.isEmpty()) {
        return false;
    }
    const int found = m_model->findRow(key);
    if (found < 0) {
        return false;
    }
    const QModelIndex index = m_proxy->mapFromSource(m_model->index(found, 0));
    m_view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_view->scrollTo(index);
    return true;
}

void Cfrm_list::reload(const QStringList& key)
{
    const QStringList before = selectedKey();
    if (m_model != nullptr) {
        // One reset for the whole list; the proxy then sorts it once, by the header's column.
        m_model->beginLoad();
        loadData();
        m_model->endLoad();
    }
    if (!selectKey(key)) {
        selectKey(before);
    }
    updateActions();
    if (m_placed) {
        growColumns();
    }
}

void Cfrm_list::growColumns()
{
    // New rows may be wider than the columns the window opened with: widen those, while every column still fits the
    // view (the last one keeps at least its header); past that, cut cells keep their text in their tool-tips.
    const int columns = m_proxy == nullptr ? 0 : m_proxy->columnCount();
    if (columns < 2) {
        return;
    }
    int used = m_view->header()->sectionSizeHint(columns - 1);
    for (int c = 0; c + 1 < columns; ++c) {
        used += m_view->columnWidth(c);
    }
    for (int c = 0; c + 1 < columns; ++c) {
        const int extra = contentWidth(c, false) - m_view->columnWidth(c);
        if (extra > 0 && used + extra <= m_view->viewport()->width()) {
            m_view->setColumnWidth(c, m_view->columnWidth(c) + extra);
            used += extra;
        }
    }
}

void Cfrm_list::setColumnSample(int column, const QString& sample)
{
    if (column >= 0) {
        while (m_samples.size() <= column) {
            m_samples << QString();
        }
        m_samples[column] = sample;
    }
}

// Only the first rows are measured: a long list would take longer to measure than to load.
static constexpr int kMeasuredRows = 200;
static constexpr int kCellPadding = 18;  // the delegate's room on both sides and the view's own margin
// A cell's text counts up to this many average characters: a longer one is cut (its tool-tip holds it whole), so
// one long description does not push the other columns out of the window.
static constexpr int kMeasuredChars = 30;

int Cfrm_list::contentWidth(int column, bool withSample) const
{
    const QFontMetrics metrics = m_view->fontMetrics();
    int width = m_view->header()->sectionSizeHint(column);
    if (withSample && column < m_samples.size() && !m_samples.at(column).isEmpty()) {
        width = qMax(width, metrics.horizontalAdvance(m_samples.at(column)) + kCellPadding);
    }
    const int most = metrics.averageCharWidth() * kMeasuredChars + kCellPadding;
    for (int row = 0; m_proxy != nullptr && row < qMin(rowCount(), kMeasuredRows); ++row) {
        const QString shown = m_proxy->index(row, column).data(Qt::DisplayRole).toString();
        width = qMax(width, qMin(most, metrics.horizontalAdvance(shown) + kCellPadding));
    }
    return width;
}

void Cfrm_list::fitAndPlace()
{
    // Wide enough for every column's text (and its sample), high enough for the rows (8 to 20 of them), never
    // beyond the screen.
    const QRect avail = vesk_primary_screen() == nullptr ? QRect() : vesk_primary_screen()->availableGeometry();
    const int rows = rowCount();
    const int columns = m_proxy == nullptr ? 0 : m_proxy->columnCount();
    QVector<int> widths(columns, 0);
    int width = 0;
    for (int c = 0; c < columns; ++c) {
        widths[c] = contentWidth(c, true);
        width += widths.at(c);
    }
    const QMargins margins = m_layout->contentsMargins();
    width += 2 * m_view->frameWidth() + margins.left() + margins.right() + 32;  // room for a scroll bar
    const int shownRows = qBound(8, rows, 20);
    const int rowHeight = qMax(m_view->sizeHintForRow(0), fontMetrics().height() + 8);
    int height = m_toolBar->sizeHint().height() + m_view->header()->sizeHint().height() + shownRows * rowHeight +
                 2 * m_view->frameWidth() + margins.top() + margins.bottom() + m_layout->spacing();
    width = qMax(width, 480);
    if (avail.isValid()) {
        // Too wide for the screen: the widest columns give up room first (their cut texts are in their
        // tool-tips), down to their headers, so every column stays in sight without scrolling sideways.
        int excess = width - avail.width() * 9 / 10;
        while (excess > 0) {
            int widest = -1;
            for (int c = 0; c < columns; ++c) {
                const int floor = m_view->header()->sectionSizeHint(c);
                if (widths.at(c) > floor && (widest < 0 || widths.at(c) > widths.at(widest))) {
                    widest = c;
                }
            }
            if (widest < 0) {
                break;
            }
            const int step = qMin(qMin(excess, 8), widths.at(widest) - m_view->header()->sectionSizeHint(widest));
            widths[widest] -= step;
            width -= step;
            excess -= step;
        }
        width = qMin(width, avail.width() * 9 / 10);
        height = qMin(height, avail.height() * 9 / 10);
    }
    resize(width, height);
    for (int c = 0; c + 1 < columns; ++c) {
        m_view->setColumnWidth(c, widths.at(c));  // the last one stretches to the window's edge
    }
    if (avail.isValid() && parentWidget() != nullptr) {
        move(VeskBesidePos(avail, parentWidget()->window()->frameGeometry(), frameGeometry().size()));
    } else if (avail.isValid()) {
        move(VeskCenterPos(avail.size(), size()));
    }
}

void Cfrm_list::showEvent(QShowEvent* event)
{
    if (!m_title.isEmpty()) {
        setListTitle(m_title);  // the data may have gone to memory only since the window was made
    }
    reload();
    if (!m_placed) {
        m_placed = true;
        fitAndPlace();
    }
    QDialog::showEvent(event);
}

void Cfrm_list::actAdd()
{
    onAddBtn();
}

void Cfrm_list::actEdit()
{
    if (isSelected()) {
        onEditBtn();
    }
}

void Cfrm_list::actDelete()
{
    if (isSelected()) {
        onDeleteBtn();
    }
}

void Cfrm_list::doubleClicked(const QModelIndex& index)
{
    Q_UNUSED(index);  // the double-click has already made the row current
    actEdit();
}

Cdlg_common::Cdlg_common(QWidget* parent) : QDialog(parent, VeskDialogFlags())
{
    VeskInitResources();

    m_buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_buttonBox->setObjectName("buttonBox");
    m_buttonBox->setCenterButtons(true);
    m_btnOk = m_buttonBox->button(QDialogButtonBox::Ok);
    m_btnOk->setIcon(QIcon(":/images/ok.png"));
    m_btnOk->setText("Ok");
    m_btnCancel = m_buttonBox->button(QDialogButtonBox::Cancel);
    m_btnCancel->setIcon(QIcon(":/images/cancel.png"));
    m_btnCancel->setText("Cancel");
    m_btnCancel->setAutoDefault(false);
    m_btnOk->setDefault(true);  // Enter is Ok, from any field

    connect(m_buttonBox, &QDialogButtonBox::accepted, this, &Cdlg_common::accept);
    connect(m_buttonBox, &QDialogButtonBox::rejected, this, &Cdlg_common::reject);
}

void Cdlg_common::accept()
{
    QDialog::accept();
}

void Cdlg_common::showEvent(QShowEvent* event)
{
    onShow();
    // The focus mark is drawn from the start, not only after the first Tab: Ok and Cancel are reached by keys.
    setAttribute(Qt::WA_KeyboardFocusChange);
    QDialog::showEvent(event);
    // Typing goes into the first field that can change (the description when the key is locked).
    for (QLineEdit* field : m_fields) {
        if (field->isEnabled()) {
            field->setFocus(Qt::OtherFocusReason);
            field->selectAll();
            break;
        }
    }
}

QLineEdit* Cdlg_common::addField(QGridLayout* grid, const char* label, const char* labelName, const char* editName)
{
    QLineEdit* edit = new QLineEdit(this);
    edit->setObjectName(editName);
    // Room for a long name at a glance; the dialog grows no further than that.
    edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 40);
    const int row = m_fields.size();
    grid->addWidget(VeskFieldLabel(label, labelName, this), row, 0);
    grid->addWidget(edit, row, 1);
    m_fields.append(edit);
    return edit;
}

void Cdlg_common::finishFields()
{
    QWidget* prev = nullptr;
    for (QWidget* w : m_fields) {
        if (prev != nullptr) {
            setTabOrder(prev, w);
        }
        prev = w;
    }
    if (prev != nullptr) {
        setTabOrder(prev, m_btnOk);
    }
    setTabOrder(m_btnOk, m_btnCancel);
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    // On a small screen the fields give up width until the dialog fits its share of the screen.
    const int over = sizeHint().width() - VeskDialogWidth(WinDesktopWidth());
    for (QLineEdit* field : m_fields) {
        if (over > 0) {
            field->setMinimumWidth(qMax(field->minimumWidth() - over, 120));
        }
    }
}

bool Cdlg_common::checkField(QLineEdit* field, const char* title,
                             int (*check)(const std::string&, std::string*, std::string*), std::string* out,
                             bool blankOk)
{
    const std::string text = field->text().toStdString();
    if (!blankOk && input_trim(text).empty()) {
        refuse(field, QString("Please configure '%1'.").arg(title));
        return false;
    }
    std::string why;
    if (check(text, out, &why) != 0) {
        refuse(field, QString("'%1': %2").arg(title, QString::fromStdString(why)));
        return false;
    }
    return true;
}

bool Cdlg_common::goOnWithExisting(const QString& kind, const QString& entry, const std::string& old,
                                   const std::string& desc, QLineEdit* keyField, QLineEdit* descField)
{
    if (old == desc) {
        refuse(keyField, QString("%1 %2 is already there.").arg(kind, entry));
        return false;
    }
    const QString text = QString("%1 %2 is already there, with the description '%3'.\nChange its description to "
                                 "'%4'?")
                             .arg(kind, entry, QString::fromStdString(old), QString::fromStdString(desc));
    if (!VeskConfirmBox(kind + " already there", text, this)) {
        descField->setFocus(Qt::OtherFocusReason);
        return false;
    }
    return true;
}

void Cdlg_common::refuse(QLineEdit* field, const QString& text)
{
    VeskWarningBox("Invalid parameter", text, this);
    if (field != nullptr) {
        field->setFocus(Qt::OtherFocusReason);
        field->selectAll();
    }
}

void Cfrm_list::appendRow(std::initializer_list<const char*> texts)
{
    if (m_model != nullptr) {
        m_model->appendRow(texts);
    }
}

QGridLayout* Cdlg_common::setupFieldLayout(const char* objectName, const char* title)
{
    setObjectName(objectName);
    setWindowTitle(title);
    QVBoxLayout* layout = new QVBoxLayout(this);
    layout->setObjectName("dlgLayout");
    QGridLayout* grid = new QGridLayout();
    grid->setObjectName("fieldGrid");
    layout->addLayout(grid);
    layout->addWidget(m_buttonBox);
    return grid;
}
