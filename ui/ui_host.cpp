// The local hosts window and its dialog.
#include "ui/ui_host.h"

#include "db/db_host.h"
#include "platform/base/kov_str.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPersistentModelIndex>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <new>

Cdlg_host::Cdlg_host(QWidget* parent) : Cdlg_common(parent)
{
    setupUI();
}

void Cdlg_host::setupUI()
{
    setupUI_Widgets(setupFieldLayout("dlgHost", "Local host"));
}

void Cdlg_host::setupUI_Widgets(QGridLayout* grid)
{
    m_editHost = new QLineEdit(this);
    m_editHost->setObjectName("editHost");
    m_editAddr = new QLineEdit(this);
    m_editAddr->setObjectName("editAddr");
    m_editDesc = new QLineEdit(this);
    m_editDesc->setObjectName("editDesc");
    grid->addWidget(VeskFieldLabel("Host", "labelHost", this), 0, 0);
    grid->addWidget(m_editHost, 0, 1);
    grid->addWidget(VeskFieldLabel("IP address", "labelAddr", this), 1, 0);
    grid->addWidget(m_editAddr, 1, 1);
    grid->addWidget(VeskFieldLabel("Description", "labelDesc", this), 2, 0);
    grid->addWidget(m_editDesc, 2, 1);
}

void Cdlg_host::init(const char* host, const char* ipaddr, const char* description)
{
    KovMemReset(m_host, sizeof(m_host));
    KovMemReset(m_addr, sizeof(m_addr));
    KovMemReset(m_desc, sizeof(m_desc));
    if (KovStrIsBlank(host)) {
        enableIndexItems();
    } else {
        disableIndexItems();
        KovCopyStr(m_host, host, sizeof(m_host) - 1);
    }
    if (!KovStrIsBlank(ipaddr)) {
        KovCopyStr(m_addr, ipaddr, sizeof(m_addr) - 1);
    }
    if (!KovStrIsBlank(description)) {
        KovCopyStr(m_desc, description, sizeof(m_desc) - 1);
    }
    m_editHost->setText(QString::fromUtf8(m_host));
    m_editAddr->setText(QString::fromUtf8(m_addr));
    m_editDesc->setText(QString::fromUtf8(m_desc));
}

void Cdlg_host::disableIndexItems()
{
    DisableEditControl(m_editHost);
    DisableEditControl(m_editAddr);
}

void Cdlg_host::enableIndexItems()
{
    EnableEditControl(m_editHost);
    EnableEditControl(m_editAddr);
}

void Cdlg_host::accept()
{
    if (m_editHost->text().length() == 0) {
        VeskWarningBox("Invalid parameter", "Please configure 'Host'.");
        reject();
        return;
    }
    if (m_editAddr->text().length() == 0) {
        VeskWarningBox("Invalid parameter", "Please configure 'IP address'.");
        reject();
        return;
    }
    KovCopyQStr(m_host, m_editHost->text(), sizeof(m_host) - 1);
    KovCopyQStr(m_addr, m_editAddr->text(), sizeof(m_addr) - 1);
    KovCopyQStr(m_desc, m_editDesc->text(), sizeof(m_desc) - 1);
    if (db_host_set(m_host, m_addr, m_desc) != 0) {
        reject();
        return;
    }
    Cdlg_common::accept();
}

Cfrm_host::Cfrm_host(QWidget* parent) : Cfrm_list(parent)
{
    m_dlg = new (std::nothrow) Cdlg_host(this);
    setupUI();
}

void Cfrm_host::setupUI()
{
    setObjectName("frmHost");
    setWindowTitle("Local host");
    initColumnView();
}

void Cfrm_host::initColumnView()
{
    addColumn("Host", false);
    addColumn("IP address", false);
    addFinalColumn("Description");
}

void Cfrm_host::addItem(const char* host, const char* ipaddr, const char* description)
{
    appendRow({host, ipaddr, description});
}

void Cfrm_host::loadData()
{
    Cdb_query q(cacheDB);
    if (q.prepare("select host, ipaddr, description from tbl_host order by revhost, ipaddr") != 0) {
        return;
    }
    while (q.step() == 14) {  // 14: a row
        addItem(q.getRow(0), q.getRow(1), q.getRow(2));
    }
}

void Cfrm_host::onAddBtn()
{
    if (m_dlg == nullptr) {
        return;
    }
    m_dlg->init(nullptr, nullptr, nullptr);
    if (m_dlg->exec() == QDialog::Accepted) {
        addItem(m_dlg->hostBuf(), m_dlg->addrBuf(), m_dlg->descBuf());
    }
}

void Cfrm_host::onEditBtn()
{
    const int row = selectedRow();
    if (row < 0 || m_dlg == nullptr) {
        return;
    }
    char host[256];
    char addr[44];
    char desc[64];
    VeskCellToBuf(getItemValue(row, 0), host, sizeof(host));
    VeskCellToBuf(getItemValue(row, 1), addr, sizeof(addr));
    VeskCellToBuf(getItemValue(row, 2), desc, sizeof(desc));
    // A show event while the dialog runs reloads the rows; the persistent index then no longer names this row.
    const QPersistentModelIndex cell(model()->index(row, 2));
    m_dlg->init(host, addr, desc);
    if (m_dlg->exec() == QDialog::Accepted && cell.isValid()) {
        setItemValue(cell.row(), 2, QVariant(QString::fromUtf8(m_dlg->descBuf())));
    }
}

void Cfrm_host::onDeleteBtn()
{
    const int row = selectedRow();
    if (row < 0) {
        return;
    }
    char host[256];
    char addr[44];
    VeskCellToBuf(getItemValue(row, 0), host, sizeof(host));
    VeskCellToBuf(getItemValue(row, 1), addr, sizeof(addr));
    if (db_host_del(host, addr) == 0) {
        deleteRow(row);
    }
}
