// The DoT servers window and its dialog.
#include "ui/ui_dot.h"

#include "db/db_dot.h"
#include "platform/base/kov_str.h"
#include "platform/dns/dns_tls_client.h"
#include "service/vesk_tls_pool.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPersistentModelIndex>
#include <QStandardItemModel>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>
#include <new>
#include <utility>
#include <vector>

// Columns of the window: the two of tbl_dot, then the health ones.
enum Edot_column : int
{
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
    default:
        t.state = "failing since " + clockText(health->failingSince);
        break;
    }
    if (health->lastReason != 0) {
        t.lastError = QString::fromUtf8(veskFailText(health->lastReason));
        if (health->lastDetail[0] != 0) {
            t.lastError += " (" + QString::fromUtf8(health->lastDetail) + ")";
        }
        if (health->lastErrorAt != 0) {
            t.lastError += " at " + clockText(health->lastErrorAt);
        }
    }
    if (health->srttMs >= 0) {
        t.rtt = QString::number(health->srttMs);
    }
    t.answered = QString::number(health->answers);
    t.failed = QString::number(health->failures);
    if (health->certNotAfter != 0) {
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
        m_healthTimer->stop();
    }
    Cfrm_list::hideEvent(event);
}

// Only the health cells change, so the selection and the current row stay.
void Cfrm_dot::refreshHealth()
{
    const std::vector<Cdot_health> all = Cdns_tls_client::healthSnapshot();
    for (int row = 0; row < model()->rowCount(); ++row) {
        char addr[DNS_SERVER_SIZE];
        VeskCellToBuf(getItemValue(row, DOT_COL_ADDR), addr, sizeof(addr));
        const Cdot_health* found = nullptr;
        for (const Cdot_health& h : all) {
            if (h.port == VESK_DOT_PORT && std::strcmp(h.server, addr) == 0) {
                found = &h;
                break;
            }
        }
        const Cdot_health_texts t = VeskDotHealthTexts(found);
        const std::pair<int, const QString*> cells[] = {
            {DOT_COL_STATE, &t.state},       {DOT_COL_ERROR, &t.lastError}, {DOT_COL_RTT, &t.rtt},
            {DOT_COL_ANSWERED, &t.answered}, {DOT_COL_FAILED, &t.failed},   {DOT_COL_CERT, &t.certExpiry},
        };
        for (const auto& [column, text] : cells) {
            if (getItemValue(row, column) != *text) {
                setItemValue(row, column, QVariant(*text));
            }
        }
    }
}

void Cfrm_dot::setupUI()
{
    setObjectName("frmDot");
    setWindowTitle("Public DoT server");
    initColumnView();
    // Eight columns: wider than the other list windows, so the health shows without scrolling.
    resize(WinDesktopSize().width() * 9 / 10, height());
    move(VeskCenterPos(WinAvailableSize(), size()));
}

void Cfrm_dot::initColumnView()
{
    addColumn("DoT server address", false);
    addColumn("Description", false);
    addColumn("State", false);
    addColumn("Last error", false);
    addColumn("RTT ms", false);
    addColumn("Answered", false);
    addColumn("Failed", false);
    addFinalColumn("Certificate expires");
}

void Cfrm_dot::addItem(const char* address, const char* description)
{
    appendRow({address, description, "", "", "", "", "", ""});  // the health cells: refreshHealth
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
        refreshHealth();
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
        setItemValue(cell.row(), DOT_COL_DESC, QVariant(QString::fromUtf8(m_dlg->descBuf())));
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
