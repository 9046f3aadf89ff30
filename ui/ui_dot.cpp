// The DoT servers window and its dialog.
#include "ui/ui_dot.h"

#include "db/db_dot.h"
#include "db/db_input.h"
#include "platform/base/kov_str.h"
#include "platform/upstream/dns_tls_client.h"
#include "service/vesk_tls_pool.h"
#include "ui/ui_list_model.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPersistentModelIndex>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Columns of the window: the two of tbl_dot, then the health ones.
enum Edot_column : int
{
    // These numbers must match the order of the addColumn calls in initColumnView and of the texts
    // in addItem; onEditBtn and onDeleteBtn also use 0 and 1 directly.
    DOT_COL_ADDR = 0,
    DOT_COL_DESC = 1,
    DOT_COL_STATE = 2,
    DOT_COL_ERROR = 3,
    DOT_COL_RTT = 4,
    DOT_COL_ANSWERED = 5,
    DOT_COL_FAILED = 6,
    DOT_COL_CERT = 7,
};
constexpr int HEALTH_REFRESH_MS = 1000;

static QString clockText(int64_t epochMs)
{
    return QDateTime::fromMSecsSinceEpoch(epochMs).toString("HH:mm:ss");
}

Cdot_health_texts VeskDotHealthTexts(const Cdot_health* health)
{
    Cdot_health_texts t;
    if (health == nullptr || health->state == DOT_HEALTH_NOT_ASKED) {
        // The other texts stay empty, the two counts included, so a server never asked does not
        // show zeros.
        t.state = "not asked yet";
        return t;
    }
    switch (health->state) {
    case DOT_HEALTH_ANSWERING:
        t.state = "answering";
        break;
    case DOT_HEALTH_BACKING_OFF:
        t.state = "backing off until " + clockText(health->backoffUntil);
        break;
    // Any state not named above is shown as failing, with the time from failingSince.
    default:
        t.state = "failing since " + clockText(health->failingSince);
        break;
    }
    if (health->lastReason != 0) {
        const QString reason = QString::fromUtf8(veskFailText(health->lastReason));
        const QString at = health->lastErrorAt != 0 ? " at " + clockText(health->lastErrorAt) : QString();
        const QString detail =
            health->lastDetail[0] != 0 ? " (" + QString::fromUtf8(health->lastDetail) + ")" : QString();
        t.lastErrorTip = "Last error: " + reason + detail + at;
        // A failure the server has since put right is history: the cell clears, the tool-tip keeps it. The cell
        // names the reason only; when it came is in the state's time and, with the detail, in the tool-tip.
        if (health->state != DOT_HEALTH_ANSWERING) {
            t.lastError = reason;
        }
    }
    // A negative value means nothing has been measured; 0 is a real result and is shown as "0".
    if (health->srttMs >= 0) {
        t.rtt = QString::number(health->srttMs);
    }
    t.answered = QString::number(health->answers);
    t.failed = QString::number(health->failures);
    if (health->certNotAfter != 0) {
        // The expiry is in seconds since the epoch, unlike the millisecond times that clockText
        // takes.
        t.certExpiry = QDateTime::fromSecsSinceEpoch(health->certNotAfter).toString("yyyy-MM-dd");
    }
    return t;
}

Cdlg_dot::Cdlg_dot(QWidget* parent) : Cdlg_common(parent)
{
    setupUI();
}

void Cdlg_dot::setupUI()
{
    setupUI_Widgets(setupFieldLayout("dlgDot", "Add DoT server"));
    finishFields();
}

void Cdlg_dot::setupUI_Widgets(QGridLayout* grid)
{
    m_editAddr = addField(grid, "DoT server address", "labelServAddr", "editServAddr");
    m_editDesc = addField(grid, "Description", "labelDesc", "editDesc");
}

void Cdlg_dot::init(const char* address, const char* description)
{
    // The window reuses one dialog for every add and edit, so the previous entry has to go before
    // the new one is filled in.
    KovMemReset(m_addr, sizeof(m_addr));
    KovMemReset(m_desc, sizeof(m_desc));
    if (KovStrIsBlank(address)) {
        // The field's enabled state is also the mode: accept reads it to tell adding from editing,
        // so it must be set on every init.
        enableIndexItems();
        setWindowTitle("Add DoT server");
    } else {
        disableIndexItems();
        setWindowTitle("Edit DoT server");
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
    const bool adding = m_editAddr->isEnabled();
    // When editing, checkField is skipped for the address and this copy, the key given to init, is
    // what gets stored.
    std::string addr = m_addr;
    std::string desc;
    if (adding && !checkField(m_editAddr, "DoT server address", input_dot_server, &addr)) {
        return;
    }
    if (!checkField(m_editDesc, "Description", input_description, &desc, true)) {
        return;
    }
    const QString entry = QString("'%1'").arg(QString::fromStdString(addr));
    std::string old;
    // A result of 0 means the address is stored already. Editing skips the question, since its row
    // is expected to exist.
    if (adding && cache_dot_find(addr.c_str(), &old) == 0 &&
        !goOnWithExisting("DoT server", entry, old, desc, m_editAddr, m_editDesc)) {
        return;
    }
    const int rc = db_dot_set(addr.c_str(), desc.c_str());
    if (rc != 0) {
        VeskWarningBox("Not stored", QString("DoT server %1 could not be stored (code %2).").arg(entry).arg(rc));
        // The dialog stays open with the typed text, and m_addr and m_desc keep their old values.
        return;
    }
    // The buffers take the checked texts, not the raw field contents, and must be filled before
    // the dialog closes: onAddBtn reads addrBuf as soon as exec returns.
    KovCopyStr(m_addr, addr.c_str(), sizeof(m_addr) - 1);
    KovCopyStr(m_desc, desc.c_str(), sizeof(m_desc) - 1);
    Cdlg_common::accept();
}

Cfrm_dot::Cfrm_dot(QWidget* parent) : Cfrm_list(parent)
{
    // This may give null; onAddBtn and onEditBtn then do nothing, while listing and deleting still
    // work.
    m_dlg = new (std::nothrow) Cdlg_dot(this);
    setupUI();
    m_healthTimer = new (std::nothrow) QTimer(this);
    if (m_healthTimer != nullptr) {
        m_healthTimer->setInterval(HEALTH_REFRESH_MS);
        connect(m_healthTimer, &QTimer::timeout, this, &Cfrm_dot::refreshHealth);
    }
}

void Cfrm_dot::showEvent(QShowEvent* event)
{
    Cfrm_list::showEvent(event);  // reloads the rows
    refreshHealth();
    if (m_healthTimer != nullptr) {
        m_healthTimer->start();
    }
}

void Cfrm_dot::hideEvent(QHideEvent* event)
{
    if (m_healthTimer != nullptr) {
        // Hidden windows do no refresh work; the next showEvent fills the cells again and restarts
        // the timer.
        m_healthTimer->stop();
    }
    Cfrm_list::hideEvent(event);
}

// Only the health cells change, so the selection and the current row stay. The rows are walked in their loaded
// order: a changed cell may move its row in the sorted view.
void Cfrm_dot::refreshHealth()
{
    Cvesk_list_model* rows = listModel();
    // The model exists only once the final column has been added.
    if (rows == nullptr) {
        return;
    }
    // One snapshot serves the whole pass, so all rows show the same moment and the client is asked
    // once, not once per row.
    const std::vector<Cdot_health> all = Cdns_tls_client::healthSnapshot();
    for (int row = 0; row < rows->rowCount(); ++row) {
        char addr[DNS_SERVER_SIZE];
        VeskCellToBuf(rows->text(row, DOT_COL_ADDR), addr, sizeof(addr));
        // Stays null when no entry matches, which VeskDotHealthTexts shows as "not asked yet".
        const Cdot_health* found = nullptr;
        for (const Cdot_health& h : all) {
            // The table holds addresses without a port, so an entry for the same address on
            // another port must not be taken for this row.
            if (h.port == VESK_DOT_PORT && std::strcmp(h.server, addr) == 0) {
                found = &h;
                break;
            }
        }
        const Cdot_health_texts t = VeskDotHealthTexts(found);
        // The pairs point into t, so t has to outlive the loop below.
        const std::pair<int, const QString*> cells[] = {
            {DOT_COL_STATE, &t.state},       {DOT_COL_ERROR, &t.lastError}, {DOT_COL_RTT, &t.rtt},
            {DOT_COL_ANSWERED, &t.answered}, {DOT_COL_FAILED, &t.failed},   {DOT_COL_CERT, &t.certExpiry},
        };
        for (const auto& [column, text] : cells) {
            rows->setText(row, column, *text);
        }
        // Set on every pass, even when the cell is blank, so the last failure can still be read
        // there and an outdated tip is replaced.
        rows->setToolTip(row, DOT_COL_ERROR, t.lastErrorTip);
    }
}

void Cfrm_dot::setupUI()
{
    setObjectName("frmDot");
    setListTitle("Public DoT server");
    initColumnView();
}

void Cfrm_dot::initColumnView()
{
    // Short titles: eight columns fit the window's opening width without scrolling sideways.
    addColumn("Server", false, VESK_COL_ADDRESS);
    addColumn("Description", false);
    addColumn("State", false);
    addColumn("Last error", false);
    addColumn("RTT ms", false, VESK_COL_NUMBER);
    addColumn("Answered", false, VESK_COL_NUMBER);
    addColumn("Failed", false, VESK_COL_NUMBER);
    addFinalColumn("Cert. expires");
    // The health cells change while the window is open: room for their usual longest texts from the start, a
    // longer error is cut with its whole text in the tool-tip.
    setColumnSample(DOT_COL_STATE, "backing off until 00:00:00");
    setColumnSample(DOT_COL_ERROR, "TLS handshake failed");
    // The digits only reserve width: four of them leave room for up to 9999 ms.
    setColumnSample(DOT_COL_RTT, "0000");
    setColumnSample(DOT_COL_CERT, "0000-00-00");
}

void Cfrm_dot::addItem(const char* address, const char* description)
{
    appendRow({address, description, "", "", "", "", "", ""});  // the health cells: refreshHealth
}

void Cfrm_dot::loadData()
{
    Cdb_query q(cacheDB);
    // When the query cannot be prepared, no rows are added and no message is shown.
    if (q.prepare("select servAddr, description from tbl_dot") != 0) {
        return;
    }
    while (q.step() == kDbRow) {  // 14: a row
        addItem(q.getRow(0), q.getRow(1));
    }
    refreshHealth();  // the new rows' health at once, not a second later
}

void Cfrm_dot::onAddBtn()
{
    if (m_dlg == nullptr) {
        return;
    }
    // A blank address puts the dialog into adding mode with both fields empty.
    m_dlg->init(nullptr, nullptr);
    if (m_dlg->exec() == QDialog::Accepted) {
        // The stored address is the row's key, so the new row is selected wherever the sort order
        // puts it.
        reload({QString::fromUtf8(m_dlg->addrBuf())});
    }
}

void Cfrm_dot::onEditBtn()
{
    const int row = selectedRow();
    if (row < 0 || m_dlg == nullptr) {
        return;
    }
    char addr[DNS_SERVER_SIZE];
    char desc[DB_DESC_SIZE];
    // Both texts are copied out before exec. The dialog's event loop lets the health timer go on,
    // and a changed cell may move the row, so its number cannot be relied on afterwards.
    VeskCellToBuf(getItemValue(row, 0), addr, sizeof(addr));
    VeskCellToBuf(getItemValue(row, 1), desc, sizeof(desc));
    m_dlg->init(addr, desc);
    if (m_dlg->exec() == QDialog::Accepted) {
        // No key is needed: the address was locked, so the row selected before is found again by
        // the same text.
        reload();
    }
}

void Cfrm_dot::onDeleteBtn()
{
    const int row = selectedRow();
    if (row < 0) {
        return;
    }
    // Both lambdas hold this string by reference, so they are valid only until this function
    // returns. It also keeps the key fixed while the question is open, even if rows move.
    const std::string addr = getItemValue(row, 0).toStdString();
    confirmDelete(
        "DoT server", QString("'%1'").arg(QString::fromStdString(addr)),
        [&] { return cache_dot_find(addr.c_str(), nullptr) == 0; }, [&] { return db_dot_del(addr.c_str()); });
}
