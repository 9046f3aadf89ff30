// The forwarding rules window and its dialog.
#include "ui/ui_rule.h"

#include "db/db_input.h"
#include "desktop/desktop_nm_dns.h"
#include "platform/base/kov_str.h"
#include "platform/upstream/dns_tls_client.h"
#include "ui/ui_dot.h"
#include "ui/ui_list_model.h"

#include <QAction>
#include <QColor>
#include <QGridLayout>
#include <QLineEdit>
#include <QTimer>

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Columns of the window: the key (domain, server, origin), the description, then the health ones.
enum Erule_column : int
{
    // The numbers must follow the order of the addColumn calls in setupUI and of the cells in
    // loadData; the first three are the key columns set there.
    RULE_COL_DOMAIN = 0,
    RULE_COL_SERVER = 1,
    RULE_COL_ORIGIN = 2,
    RULE_COL_DESC = 3,
    RULE_COL_STATE = 4,
    RULE_COL_ERROR = 5,
    RULE_COL_RTT = 6,
    RULE_COL_ANSWERED = 7,
    RULE_COL_FAILED = 8,
};
constexpr int RULE_REFRESH_MS = 1000;
// Shown in the From column and also compared: selectedUserRow lets a row be edited or deleted only
// when its origin is this text.
const char* const kUserOrigin = "yours";

// "'domain' -> server", as the messages name a rule.
static QString rule_entry_text(const std::string& domain, const std::string& server)
{
    return QString("'%1' -> %2").arg(QString::fromStdString(domain), QString::fromStdString(server));
}

Cdlg_rule::Cdlg_rule(QWidget* parent) : Cdlg_common(parent)
{
    setupUI();
}

void Cdlg_rule::setupUI()
{
    QGridLayout* grid = setupFieldLayout("dlgRule", "Add forwarding rule");
    m_editDomain = addField(grid, "Domain", "labelDomain", "editDomain");
    m_editServer = addField(grid, "Server", "labelServer", "editServer");
    m_editDesc = addField(grid, "Description", "labelDesc", "editDesc");
    m_editServer->setPlaceholderText("10.8.0.1, 10.8.0.1:5353, [fd00::53]:53, tls://10.8.0.1#ns.example");
    finishFields();
}

void Cdlg_rule::init(const char* domain, const char* server, const char* description)
{
    // One dialog object serves each add and edit, so what the last use left in the buffers is
    // cleared first.
    KovMemReset(m_domain, sizeof(m_domain));
    KovMemReset(m_server, sizeof(m_server));
    KovMemReset(m_desc, sizeof(m_desc));
    // A blank domain means adding, and a server passed with it is ignored. The mode is not stored
    // anywhere else: accept reads it back from whether the domain field is enabled.
    if (KovStrIsBlank(domain)) {
        EnableEditControl(m_editDomain);
        EnableEditControl(m_editServer);
        setWindowTitle("Add forwarding rule");
    } else {
        DisableEditControl(m_editDomain);
        DisableEditControl(m_editServer);
        setWindowTitle("Edit forwarding rule");
        KovCopyStr(m_domain, domain, sizeof(m_domain) - 1);
        if (!KovStrIsBlank(server)) {
            KovCopyStr(m_server, server, sizeof(m_server) - 1);
        }
    }
    if (!KovStrIsBlank(description)) {
        KovCopyStr(m_desc, description, sizeof(m_desc) - 1);
    }
    m_editDomain->setText(QString::fromUtf8(m_domain));
    m_editServer->setText(QString::fromUtf8(m_server));
    m_editDesc->setText(QString::fromUtf8(m_desc));
}

void Cdlg_rule::accept()
{
    const bool adding = m_editDomain->isEnabled();
    std::string domain = m_domain;
    std::string server = m_server;
    std::string desc;
    // When editing, domain and server keep the values init stored, as they are the rule's key and
    // their fields are locked. When adding, the first field that fails its check ends the attempt
    // with the dialog still open.
    if (adding && (!checkField(m_editDomain, "Domain", input_rule_domain, &domain) ||
                   !checkField(m_editServer, "Server", input_rule_server, &server))) {
        return;
    }
    if (!checkField(m_editDesc, "Description", input_description, &desc, true)) {
        return;
    }
    const QString entry = rule_entry_text(domain, server);
    std::string old;
    // Asked only when adding, since an edited rule is expected to exist. A find result of 0 means
    // that the pair is already stored, and old then holds its description for the question.
    if (adding && cache_rule_find(domain.c_str(), server.c_str(), &old) == 0 &&
        !goOnWithExisting("Forwarding rule", entry, old, desc, m_editDomain, m_editDesc)) {
        return;
    }
    // The same call stores a new rule and an edited one. On failure the dialog stays open, so what
    // was typed is not lost.
    const int rc = db_rule_set(domain.c_str(), server.c_str(), desc.c_str());
    if (rc != 0) {
        VeskWarningBox("Not stored", QString("Forwarding rule %1 could not be stored (code %2).").arg(entry).arg(rc));
        return;
    }
    // The buffers take the values as the checks returned them, because onAddBtn reads the domain
    // and server from there to name the new row.
    KovCopyStr(m_domain, domain.c_str(), sizeof(m_domain) - 1);
    KovCopyStr(m_server, server.c_str(), sizeof(m_server) - 1);
    KovCopyStr(m_desc, desc.c_str(), sizeof(m_desc) - 1);
    Cdlg_common::accept();
}

Cfrm_rule::Cfrm_rule(QWidget* parent) : Cfrm_list(parent)
{
    // A failed allocation leaves null, which onAddBtn and onEditBtn test before using the dialog.
    m_dlg = new (std::nothrow) Cdlg_rule(this);
    setupUI();
    m_timer = new (std::nothrow) QTimer(this);
    if (m_timer != nullptr) {
        m_timer->setInterval(RULE_REFRESH_MS);
        connect(m_timer, &QTimer::timeout, this, &Cfrm_rule::refresh);
    }
}

void Cfrm_rule::setupUI()
{
    setObjectName("frmRule");
    setListTitle("Forwarding rules");
    // Domain, server and origin together name a row; onAddBtn passes these three to reload.
    setKeyColumns(3);
    addColumn("Domain", false, VESK_COL_NAME);
    addColumn("Server", false);
    addColumn("From", false);
    addColumn("Description", false);
    addColumn("State", false);
    addColumn("Last error", false);
    addColumn("RTT ms", false, VESK_COL_NUMBER);
    addColumn("Answered", false, VESK_COL_NUMBER);
    addFinalColumn("Failed", VESK_COL_NUMBER);
    m_actNetwork = addListAction("actNetworkRules", ":/images/local.png", "Network names", QKeySequence("Ctrl+N"));
    m_actNetwork->setCheckable(true);
    // Set before the signal is connected, so showing the stored setting does not run
    // actNetworkRules and store it again.
    m_actNetwork->setChecked(DesktopNetworkRulesOn());
    m_actNetwork->setToolTip("The local network's own names (such as printer.lan) go to its router (Ctrl+N)");
    connect(m_actNetwork, &QAction::toggled, this, &Cfrm_rule::actNetworkRules);
}

void Cfrm_rule::showEvent(QShowEvent* event)
{
    Cfrm_list::showEvent(event);  // reloads the rows
    if (m_timer != nullptr) {
        // The timer runs only while the window is shown; hideEvent stops it.
        m_timer->start();
    }
}

void Cfrm_rule::hideEvent(QHideEvent* event)
{
    if (m_timer != nullptr) {
        m_timer->stop();
    }
    Cfrm_list::hideEvent(event);
}

void Cfrm_rule::refresh()
{
    // The rows are loaded again only when the rules have changed since loadData noted the
    // generation. The health cells change without that, so they are refreshed on each tick.
    if (cache_rule_generation() != m_generation) {
        reload();
    }
    refreshHealth();
}

void Cfrm_rule::loadData()
{
    // Read before the list: a rule changed between the two calls then leaves an older number here,
    // and the next tick loads again. In the other order that change could be missed.
    m_generation = cache_rule_generation();
    Cvesk_list_model* rows = listModel();
    if (rows == nullptr) {
        return;
    }
    for (const Cdb_rule_row& r : cache_rule_list()) {
        // A label marks a rule that the user did not enter; it takes the place of "yours" as the
        // origin, and the row just appended is greyed.
        const bool automatic = !r.label.empty();
        appendRow({r.domain.c_str(), r.server.c_str(), automatic ? r.label.c_str() : kUserOrigin, r.description.c_str(),
                   "", "", "", "", ""});  // the health cells: refreshHealth
        if (automatic) {
            rows->setRowColor(rows->rowCount() - 1, QColor(Qt::gray));
        }
    }
    refreshHealth();
}

// The engine keeps a rule server's health under the text the rule gave it (its given text); a server also asked
// without one (a DoT server of the list that is a rule's server too) is found by address, port and transport.
const Cdot_health* VeskRuleHealth(const std::vector<Cdot_health>& all, const std::string& server)
{
    for (const Cdot_health& h : all) {
        // An entry without a given text is passed over here and left to the second search. The
        // pointer returned points into all, so it is good only as long as that vector is.
        if (h.given[0] != 0 && server == h.given) {
            return &h;
        }
    }
    Cdb_rule_server parsed;
    if (db_rule_server_parse(server.c_str(), &parsed) != 0) {
        return nullptr;
    }
    std::string bare = parsed.addr;
    if (parsed.tlsName[0] != 0) {
        bare += std::string("#") + parsed.tlsName;
    }
    const uint8_t transport = parsed.tls ? UPSTREAM_TLS : UPSTREAM_PLAIN;
    for (const Cdot_health& h : all) {
        if (h.port == parsed.port && h.transport == transport && bare == h.server) {
            return &h;
        }
    }
    return nullptr;
}

// Only the health cells change, walked in the loaded order (a changed cell may move its row in the sorted view).
void Cfrm_rule::refreshHealth()
{
    Cvesk_list_model* rows = listModel();
    if (rows == nullptr) {
        return;
    }
    // One snapshot serves all the rows, and it must outlive the loop because VeskRuleHealth
    // returns pointers into it. A rule without health data passes null on to VeskDotHealthTexts.
    const std::vector<Cdot_health> all = Cdns_tls_client::healthSnapshot();
    for (int row = 0; row < rows->rowCount(); ++row) {
        const Cdot_health_texts t =
            VeskDotHealthTexts(VeskRuleHealth(all, rows->text(row, RULE_COL_SERVER).toStdString()));
        const std::pair<int, const QString*> cells[] = {
            {RULE_COL_STATE, &t.state},       {RULE_COL_ERROR, &t.lastError}, {RULE_COL_RTT, &t.rtt},
            {RULE_COL_ANSWERED, &t.answered}, {RULE_COL_FAILED, &t.failed},
        };
        for (const auto& [column, text] : cells) {
            rows->setText(row, column, *text);
        }
        rows->setToolTip(row, RULE_COL_ERROR, t.lastErrorTip);
    }
}

int Cfrm_rule::selectedUserRow(const char* what)
{
    const int row = selectedRow();
    // Without a selection nothing is said; the message is only for a row of another origin. The
    // word in what completes its sentence, such as "edited".
    if (row < 0) {
        return -1;
    }
    const QString origin = getItemValue(row, RULE_COL_ORIGIN);
    if (origin != kUserOrigin) {
        VeskWarningBox("Forwarding rules",
                       QString("This rule comes from NetworkManager (%1) and lasts as long as that connection: it "
                               "cannot be %2 here. A rule of your own for the same domain takes its place.")
                           .arg(origin, what));
        return -1;
    }
    return row;
}

void Cfrm_rule::onAddBtn()
{
    if (m_dlg == nullptr) {
        return;
    }
    m_dlg->init(nullptr, nullptr, nullptr);
    if (m_dlg->exec() == QDialog::Accepted) {
        reload({QString::fromUtf8(m_dlg->domainBuf()), QString::fromUtf8(m_dlg->serverBuf()), kUserOrigin});
    }
}

void Cfrm_rule::onEditBtn()
{
    const int row = selectedUserRow("edited");
    if (row < 0 || m_dlg == nullptr) {
        return;
    }
    char domain[DNS_NAME_SIZE];
    char server[RULE_SERVER_SIZE];
    char desc[DB_DESC_SIZE];
    // Copied out before the dialog opens: the refresh timer goes on ticking meanwhile and may
    // reload the rows, after which the row number could mean another rule.
    VeskCellToBuf(getItemValue(row, RULE_COL_DOMAIN), domain, sizeof(domain));
    VeskCellToBuf(getItemValue(row, RULE_COL_SERVER), server, sizeof(server));
    VeskCellToBuf(getItemValue(row, RULE_COL_DESC), desc, sizeof(desc));
    m_dlg->init(domain, server, desc);
    if (m_dlg->exec() == QDialog::Accepted) {
        // An edit changes only the description, so unlike after adding there is no new key to
        // pass.
        reload();
    }
}

void Cfrm_rule::onDeleteBtn()
{
    const int row = selectedUserRow("deleted");
    if (row < 0) {
        return;
    }
    const std::string domain = getItemValue(row, RULE_COL_DOMAIN).toStdString();
    const std::string server = getItemValue(row, RULE_COL_SERVER).toStdString();
    // The first function tells whether the rule is still stored, the second deletes it. Both hold
    // domain and server by reference, so they must not be kept beyond this call.
    confirmDelete(
        "forwarding rule", rule_entry_text(domain, server),
        [&] { return cache_rule_find(domain.c_str(), server.c_str(), nullptr) == 0; },
        [&] { return db_rule_del(domain.c_str(), server.c_str()); });
}

void Cfrm_rule::actNetworkRules(bool on)
{
    // If the setting cannot be stored, neither the rules in force nor the rows are touched.
    if (DesktopSetNetworkRulesOn(on) != 0) {
        VeskWarningBox("Forwarding rules", "The setting could not be stored.");
        return;
    }
    // There may be no reader, and then only the setting changes. The rows are loaded after
    // reapply, so that they can show what it did to the rules.
    if (Cdesktop_nm_dns* reader = Cdesktop_nm_dns::instance()) {
        reader->reapply();
    }
    reload();
}
