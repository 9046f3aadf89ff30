// The list window and OK/Cancel dialog that both maintenance windows build on, and the small helpers of the UI.
#include "ui/ui_comm.h"

#include "platform/base/kov_str.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStandardItemModel>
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
    KovCopyStr(dst, bytes.constData(), max);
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
    Ckov_tmp_str tmp;
    KovQStringToTmpStr(cell, &tmp);
    KovMemReset(buf, static_cast<size_t>(size));
    KovCopyStr(buf, tmp.c_str(), size - 1);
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

void VeskWarningBox(const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, nullptr,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setObjectName("warningBox");
    box.exec();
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

Cfrm_list::Cfrm_list(QWidget* parent) : QDialog(parent, Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    VeskInitResources();
    m_layout = new QVBoxLayout(this);
    m_layout->setObjectName("listLayout");

    resize(VeskHalfSize(WinDesktopSize()));
    move(VeskCenterPos(WinAvailableSize(), size()));

    m_toolBar = new QToolBar(this);
    m_toolBar->setObjectName("listToolBar");
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_toolBar->setStyleSheet("QToolBar{border:0}");
    m_layout->addWidget(m_toolBar);

    struct Cact_def
    {
        QAction** slot;
        const char* name;
        const char* icon;
        const char* text;
        const char* key;
    };
    const Cact_def defs[] = {
        {&m_actAdd, "actAdd", ":/images/add.png", QT_TRANSLATE_NOOP("Cfrm_list", "Add"),
         QT_TRANSLATE_NOOP("Cfrm_list", "A")},
        {&m_actEdit, "actEdit", ":/images/edit.png", QT_TRANSLATE_NOOP("Cfrm_list", "Edit"),
         QT_TRANSLATE_NOOP("Cfrm_list", "E")},
        {&m_actDelete, "actDelete", ":/images/del.png", QT_TRANSLATE_NOOP("Cfrm_list", "Delete"),
         QT_TRANSLATE_NOOP("Cfrm_list", "Delete")},
    };
    for (const Cact_def& def : defs) {
        QAction* act = new QAction(QIcon(def.icon), QCoreApplication::translate("Cfrm_list", def.text), this);
        act->setObjectName(def.name);
        act->setShortcut(QKeySequence(QCoreApplication::translate("Cfrm_list", def.key)));
        m_toolBar->addAction(act);
        *def.slot = act;
    }

    m_view = new QTreeView(this);
    m_view->setObjectName("recordView");
    m_view->setRootIsDecorated(false);
    m_view->setAlternatingRowColors(true);
    m_view->setSortingEnabled(false);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_view->header()->setSectionsMovable(false);
    m_view->setItemDelegate(new Cvesk_cell_delegate(m_view));
    m_layout->addWidget(m_view);

    connect(m_actAdd, &QAction::triggered, this, &Cfrm_list::actAdd);
    connect(m_actEdit, &QAction::triggered, this, &Cfrm_list::actEdit);
    connect(m_actDelete, &QAction::triggered, this, &Cfrm_list::actDelete);
    connect(m_view, &QTreeView::doubleClicked, this, &Cfrm_list::doubleClicked);
}

void Cfrm_list::addColumn(const QString& title, bool final)
{
    m_titles.append(title);
    if (!final || m_model != nullptr) {
        return;
    }
    m_model = new QStandardItemModel(0, m_titles.size(), this);
    m_model->setObjectName("recordModel");
    for (int i = 0; i < m_titles.size(); ++i) {
        m_model->setHeaderData(i, Qt::Horizontal, m_titles.at(i), Qt::DisplayRole);
    }
    m_view->setModel(m_model);
}

QString Cfrm_list::getItemValue(int row, int column) const
{
    if (m_model == nullptr) {
        return QString();
    }
    return m_model->data(m_model->index(row, column), Qt::DisplayRole).toString();
}

void Cfrm_list::setItemValue(int row, int column, const QVariant& value)
{
    if (m_model != nullptr) {
        m_model->setData(m_model->index(row, column), value, Qt::EditRole);
    }
}

void Cfrm_list::deleteRow(int row)
{
    if (m_model != nullptr && row >= 0) {
        m_model->removeRow(row);
    }
}

void Cfrm_list::deleteAllRows()
{
    if (m_model != nullptr) {
        m_model->removeRows(0, m_model->rowCount());
    }
}

bool Cfrm_list::isSelected()
{
    const QModelIndex index = m_view->currentIndex();
    if (m_model != nullptr && index.isValid() && index.row() >= 0 && index.column() >= 0) {
        return true;
    }
    VeskWarningBox("Wrong operation", "No record is selected");
    return false;
}

QStandardItem* Cfrm_list::getSelected()
{
    if (!isSelected()) {
        return nullptr;
    }
    return m_model->itemFromIndex(m_view->currentIndex());
}

int Cfrm_list::selectedRow()
{
    if (!isSelected()) {
        return -1;
    }
    // The cell may not hold an item yet (a row inserted without values), so the row comes from the index.
    return m_view->currentIndex().row();
}

void Cfrm_list::showEvent(QShowEvent* event)
{
    deleteAllRows();
    loadData();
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

Cdlg_common::Cdlg_common(QWidget* parent)
    : QDialog(parent, Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    VeskInitResources();
    setFixedWidth(VeskDialogWidth(WinDesktopWidth()));

    m_buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_buttonBox->setObjectName("buttonBox");
    m_buttonBox->setCenterButtons(true);
    m_btnOk = m_buttonBox->button(QDialogButtonBox::Ok);
    m_btnOk->setIcon(QIcon(":/images/ok.png"));
    m_btnOk->setText("Ok");
    m_btnCancel = m_buttonBox->button(QDialogButtonBox::Cancel);
    m_btnCancel->setIcon(QIcon(":/images/cancel.png"));
    m_btnCancel->setText("Cancel");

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
    QDialog::showEvent(event);
}

void Cfrm_list::appendRow(std::initializer_list<const char*> texts)
{
    const int row = m_model->rowCount();
    m_model->insertRow(row);
    int column = 0;
    for (const char* text : texts) {
        m_model->setData(m_model->index(row, column++), QVariant(QString::fromUtf8(text)));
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
