// The DoT servers window and its dialog.
#include "ui/ui_dot.h"

#include "db/db_dot.h"
#include "platform/base/kov_str.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPersistentModelIndex>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <new>

Cdlg_dot::Cdlg_dot(QWidget* parent) : Cdlg_common(parent)
{
    setupUI();
}

void Cdlg_dot::setupUI()
{
    setupUI_Widgets(setupFieldLayout("dlgDot", "Public DoT server"));
}

void Cdlg_dot::setupUI_Widgets(QGridLayout* grid)
{
    m_editAddr = new QLineEdit(this);
    m_editAddr->setObjectName("editServAddr");
    m_editDesc = new QLineEdit(this);
    m_editDesc->setObjectName("editDesc");
    grid->addWidget(VeskFieldLabel("DoT server address", "labelServAddr", this), 0, 0);
    grid->addWidget(m_editAddr, 0, 1);
    grid->addWidget(VeskFieldLabel("Description", "labelDesc", this), 1, 0);
    grid->addWidget(m_editDesc, 1, 1);
}

void Cdlg_dot::init(const char* address, const char* description)
{
    KovMemReset(m_addr, sizeof(m_addr));
    KovMemReset(m_desc, sizeof(m_desc));
    if (KovStrIsBlank(address)) {
        enableIndexItems();
    } else {
        disableIndexItems();
        KovCopyStr(m_addr, address, sizeof(m_addr) - 1);
    }
    if (!KovStrIsBlank(description)) {
        KovCopyStr(m_desc, description, sizeof(m_desc) - 1);
    }
    m_editAddr->setText(QString::fromUtf8(m_addr));
    m_editDesc->setText(QString::fromUtf8(m_desc));
}

void Cdlg_dot::disableIndexItems()
{
    DisableEditControl(m_editAddr);
}

void Cdlg_dot::enableIndexItems()
{
    EnableEditControl(m_editAddr);
}

void Cdlg_dot::accept()
{
    // The store does not test the address, so this is the one place that refuses an empty one.
    if (m_editAddr->text().length() == 0) {
        VeskWarningBox("Invalid parameter", "Please configure 'DoT server address'.");
        reject();
        return;
    }
    KovCopyQStr(m_addr, m_editAddr->text(), sizeof(m_addr) - 1);
    KovCopyQStr(m_desc, m_editDesc->text(), sizeof(m_desc) - 1);
    if (db_dot_set(m_addr, m_desc) != 0) {
        reject();
        return;
    }
    Cdlg_common::accept();
}

Cfrm_dot::Cfrm_dot(QWidget* parent) : Cfrm_list(parent)
{
    m_dlg = new (std::nothrow) Cdlg_dot(this);
    setupUI();
}

void Cfrm_dot::setupUI()
{
    setObjectName("frmDot");
    setWindowTitle("Public DoT server");
    initColumnView();
}

void Cfrm_dot::initColumnView()
{
    addColumn("DoT server address", false);
    addFinalColumn("Description");
}

void Cfrm_dot::addItem(const char* address, const char* description)
{
    appendRow({address, description});
}

void Cfrm_dot::loadData()
{
    Cdb_query q(cacheDB);
    if (q.prepare("select servAddr, description from tbl_dot order by servAddr") != 0) {
        return;
    }
    while (q.step() == 14) {  // 14: a row
        addItem(q.getRow(0), q.getRow(1));
    }
}

void Cfrm_dot::onAddBtn()
{
    if (m_dlg == nullptr) {
        return;
    }
    m_dlg->init(nullptr, nullptr);
    if (m_dlg->exec() == QDialog::Accepted) {
        addItem(m_dlg->addrBuf(), m_dlg->descBuf());
    }
}

void Cfrm_dot::onEditBtn()
{
    const int row = selectedRow();
    if (row < 0 || m_dlg == nullptr) {
        return;
    }
    char addr[56];
    char desc[64];
    VeskCellToBuf(getItemValue(row, 0), addr, sizeof(addr));
    VeskCellToBuf(getItemValue(row, 1), desc, sizeof(desc));
    // A show event while the dialog runs reloads the rows; the persistent index then no longer names this row.
    const QPersistentModelIndex cell(model()->index(row, 1));
    m_dlg->init(addr, desc);
    if (m_dlg->exec() == QDialog::Accepted && cell.isValid()) {
        setItemValue(cell.row(), 1, QVariant(QString::fromUtf8(m_dlg->descBuf())));
    }
}

void Cfrm_dot::onDeleteBtn()
{
    const int row = selectedRow();
    if (row < 0) {
        return;
    }
    char addr[56];
    VeskCellToBuf(getItemValue(row, 0), addr, sizeof(addr));
    if (db_dot_del(addr) == 0) {
        deleteRow(row);
    }
}
