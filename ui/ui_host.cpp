// The local hosts window and its dialog.
#include "ui/ui_host.h"

#include "db/db_host.h"
#include "db/db_hosts_file.h"
#include "db/db_input.h"
#include "platform/base/kov_str.h"
#include "ui/ui_host_import.h"
#include "ui/ui_list_model.h"

#include <QAction>
#include <QDate>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSaveFile>
#include <QVBoxLayout>

#include <new>
#include <string>

// Shows the local hosts table and carries out what the user does with it. The window owns one
// dialog and reuses it for each add and edit: init or initFilled sets it up, accept checks and
// stores the entry, and the dialog's buffers then carry the stored key back to the window, which
// reloads its list. Whether the dialog adds or edits is kept only in the enabled state of the host
// field. Import and export go around the dialog, the first through a worker thread, the second
// straight from the cache to a file.
Cdlg_host::Cdlg_host(QWidget* parent) : Cdlg_common(parent)
{
    setupUI();
}

void Cdlg_host::setupUI()
{
    setupUI_Widgets(setupFieldLayout("dlgHost", "Add local host"));
    finishFields();
}

void Cdlg_host::setupUI_Widgets(QGridLayout* grid)
{
    m_editHost = addField(grid, "Host", "labelHost", "editHost");
    m_editAddr = addField(grid, "IP address", "labelAddr", "editAddr");
    m_editDesc = addField(grid, "Description", "labelDesc", "editDesc");
}

void Cdlg_host::init(const char* host, const char* ipaddr, const char* description)
{
    // The dialog object outlives each run, so the buffers are cleared first; a blank argument
    // would otherwise leave the previous entry's value in its field.
    KovMemReset(m_host, sizeof(m_host));
    KovMemReset(m_addr, sizeof(m_addr));
    KovMemReset(m_desc, sizeof(m_desc));
    // The host alone decides the mode: an address given with a blank host still means adding.
    if (KovStrIsBlank(host)) {
        enableIndexItems();
        setWindowTitle("Add local host");
    } else {
        disableIndexItems();
        setWindowTitle("Edit local host");
        KovCopyStr(m_host, host, sizeof(m_host) - 1);
    }
    if (!KovStrIsBlank(ipaddr)) {
        KovCopyStr(m_addr, ipaddr, sizeof(m_addr) - 1);
    }
    if (!KovStrIsBlank(description)) {
        KovCopyStr(m_desc, description, sizeof(m_desc) - 1);
    }
    m_editHost->setText(VeskNameShown(QString::fromUtf8(m_host)));  // as the list shows it
    m_editAddr->setText(QString::fromUtf8(m_addr));
    m_editDesc->setText(QString::fromUtf8(m_desc));
}

// init goes first because it empties the buffers and opens the key fields. The given texts then go
// only into the fields, so m_host and m_addr stay empty until accept has stored the entry.
void Cdlg_host::initFilled(const QString& host, const QString& ipaddr)
{
    init(nullptr, nullptr, nullptr);
    m_editHost->setText(host);
    m_editAddr->setText(ipaddr);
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

// "'host' (address)", as the messages name an entry.
static QString host_entry_text(const std::string& host, const std::string& addr)
{
    // Both texts go in with a single arg call, so a "%2" inside the host is not taken for the
    // address's place.
    return QString("'%1' (%2)").arg(QString::fromStdString(host), QString::fromStdString(addr));
}

void Cdlg_host::accept()
{
    const bool adding = m_editHost->isEnabled();
    // When editing, the key comes from the buffers init filled and not from the fields: the host
    // field holds the readable form, which can differ from the stored name.
    std::string host = m_host;
    std::string addr = m_addr;
    std::string desc;
    if (adding && (!checkField(m_editHost, "Host", input_host_name, &host) ||
                   !checkField(m_editAddr, "IP address", input_ip_addr, &addr))) {
        return;
    }
    if (!checkField(m_editDesc, "Description", input_description, &desc, true)) {
        return;
    }
    std::string old;
    std::string stored;
    // A name that differs only in letter case answers the same questions: it is the row already there, and that
    // row (as it is spelt) is the one offered for a new description.
    if (adding && cache_host_find_nocase(host.c_str(), addr.c_str(), &stored, &old) == 0) {
        if (!goOnWithExisting("Local host", host_entry_text(input_host_shown(stored), addr), old, desc, m_editHost,
                              m_editDesc)) {
            return;
        }
        // From here on the key is the existing row's spelling. With NAS.lan stored and nas.lan
        // entered, the description is written under NAS.lan.
        host = stored;
    }
    const QString entry = host_entry_text(input_host_shown(host), addr);
    const int rc = db_host_set(host.c_str(), addr.c_str(), desc.c_str());
    if (rc != 0) {
        VeskWarningBox("Not stored", QString("Local host %1 could not be stored (code %2).").arg(entry).arg(rc));
        return;
    }
    // The buffers change only after the store succeeded. A failed edit therefore keeps its
    // original key for the next try, and the window reads the new key once the dialog has closed.
    KovCopyStr(m_host, host.c_str(), sizeof(m_host) - 1);
    KovCopyStr(m_addr, addr.c_str(), sizeof(m_addr) - 1);
    KovCopyStr(m_desc, desc.c_str(), sizeof(m_desc) - 1);
    Cdlg_common::accept();
}

Cfrm_host::Cfrm_host(QWidget* parent) : Cfrm_list(parent)
{
    // A failed allocation leaves m_dlg null, which is why the add and edit handlers test it before
    // use.
    m_dlg = new (std::nothrow) Cdlg_host(this);
    setupUI();
}

void Cfrm_host::setupUI()
{
    setObjectName("frmHost");
    setListTitle("Local host");
    setKeyColumns(2);
    initColumnView();
    QAction* imp = addListAction("actImport", ":/images/local.png", "Import", QKeySequence("Ctrl+I"));
    QAction* exp = addListAction("actExport", ":/images/dns.png", "Export", QKeySequence("Ctrl+S"));
    connect(imp, &QAction::triggered, this, &Cfrm_host::actImport);
    connect(exp, &QAction::triggered, this, &Cfrm_host::actExport);
}

void Cfrm_host::initColumnView()
{
    addColumn("Host", false, VESK_COL_NAME);
    addColumn("IP address", false, VESK_COL_ADDRESS);
    addFinalColumn("Description");
}

void Cfrm_host::addItem(const char* host, const char* ipaddr, const char* description)
{
    appendRow({host, ipaddr, description});
}

void Cfrm_host::loadData()
{
    Cdb_query q(cacheDB);
    if (q.prepare("select host, ipaddr, description from tbl_host") != 0) {
        return;
    }
    while (q.step() == kDbRow) {  // 14: a row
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
        reload({QString::fromUtf8(m_dlg->hostBuf()), QString::fromUtf8(m_dlg->addrBuf())});
    }
}

bool Cfrm_host::addFilled(const QString& host, const QString& ipaddr)
{
    if (m_dlg == nullptr) {
        return false;
    }
    m_dlg->initFilled(host, ipaddr);
    if (m_dlg->exec() != QDialog::Accepted) {
        return false;
    }
    reload({QString::fromUtf8(m_dlg->hostBuf()), QString::fromUtf8(m_dlg->addrBuf())});
    return true;
}

void Cfrm_host::onEditBtn()
{
    const int row = selectedRow();
    if (row < 0 || m_dlg == nullptr) {
        return;
    }
    // Sized like the dialog's own buffers, so what fits here fits there.
    char host[DNS_NAME_SIZE];
    char addr[DNS_ADDR_SIZE];
    char desc[DB_DESC_SIZE];
    VeskCellToBuf(getItemValue(row, 0), host, sizeof(host));
    VeskCellToBuf(getItemValue(row, 1), addr, sizeof(addr));
    VeskCellToBuf(getItemValue(row, 2), desc, sizeof(desc));
    m_dlg->init(host, addr, desc);
    if (m_dlg->exec() == QDialog::Accepted) {
        // No key is passed, as an edit cannot change it.
        reload();
    }
}

void Cfrm_host::onDeleteBtn()
{
    const int row = selectedRow();
    if (row < 0) {
        return;
    }
    const std::string host = getItemValue(row, 0).toStdString();
    const std::string addr = getItemValue(row, 1).toStdString();
    // Both lambdas refer to the local host and addr, so they may be called only until this method
    // returns.
    confirmDelete(
        "local host", host_entry_text(input_host_shown(host), addr),
        [&] { return cache_host_find(host.c_str(), addr.c_str(), nullptr) == 0; },
        [&] { return db_host_del(host.c_str(), addr.c_str()); });
}

bool Cfrm_host::importFile(const QString& path)
{
    Chosts_import result;
    std::string why;
    const int rc = VeskRunHostImport(this, path, &result, &why);
    // Reloaded before the outcome is looked at, so the list is current behind whichever message
    // follows.
    reload();
    if (rc == kHostsImportCancelled) {
        return false;  // the user's own choice: both databases are as they were
    }
    if (rc == 4) {
        VeskWarningBox("Import", QString("'%1' was not imported. %2").arg(path, QString::fromStdString(why)));
        return false;
    }
    if (rc != 0) {
        VeskWarningBox("Import", QString("'%1' was not imported: the database refused it (code %2). Nothing was "
                                         "changed.")
                                     .arg(path)
                                     .arg(rc));
        return false;
    }
    VeskInfoBox("Import", QString("'%1':\n%2").arg(path, QString::fromStdString(host_import_summary(result))));
    return true;
}

bool Cfrm_host::exportFile(const QString& path)
{
    const std::string text = cache_host_export();
    // Written beside the target and renamed over it at the end: a failure never leaves half a file in its place.
    QSaveFile file(path);
    // The order matters: a failed open or a short write skips commit, and QSaveFile then drops its
    // temporary file and leaves the target as it was.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !file.commit()) {
        VeskWarningBox("Export", QString("'%1' cannot be written: %2.").arg(path, file.errorString()), this);
        return false;
    }
    const int rows = listModel() != nullptr ? listModel()->rowCount() : 0;
    VeskInfoBox("Export", QString("%1 local hosts written to '%2'.").arg(rows).arg(path), this);
    return true;
}

QString Cfrm_host::exportDefaultPath(const QDate& day)
{
    // Year first and zero-padded, so names sort by date: hosts-2026-03-09 comes before
    // hosts-2026-12-21.
    return QDir::homePath() + "/hosts-" + day.toString("yyyy-MM-dd");
}

void Cfrm_host::actImport()
{
    const QString path = QFileDialog::getOpenFileName(this, "Import hosts file", "/etc/hosts");
    if (!path.isEmpty()) {
        importFile(path);
    }
}

void Cfrm_host::actExport()
{
    const QString path =
        QFileDialog::getSaveFileName(this, "Export hosts file", exportDefaultPath(QDate::currentDate()));
    // The path is empty when the user cancels the file dialog.
    if (!path.isEmpty()) {
        exportFile(path);
    }
}
