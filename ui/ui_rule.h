// The forwarding rules window: lists the user's rules (tbl_rule) and the automatic ones NetworkManager reported,
// adds, edits and deletes the user's through Cdlg_rule. An automatic rule is shown in grey with its origin and
// cannot be changed here. Beside each server its health as the upstream engine keeps it, refreshed once a second
// while the window is shown; the rows are read again when the rules change (an automatic rule came or went).
#pragma once

#include "db/db.h"
#include "db/db_rule.h"
#include "ui/ui_comm.h"

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class QAction;
class QGridLayout;
class QHideEvent;
class QLineEdit;
class QTimer;
struct Cdot_health;

// The health of a rule's server (its text as stored) in the engine's snapshot, or null when it was never asked.
const Cdot_health* VeskRuleHealth(const std::vector<Cdot_health>& all, const std::string& server);

// Edits one user's rule; domain and server are the key and are locked while editing.
class Cdlg_rule : public Cdlg_common
{
public:
    explicit Cdlg_rule(QWidget* parent);

    // Adding when domain is blank (both key fields open), editing otherwise (locked). Null allowed.
    void init(const char* domain, const char* server, const char* description);
    void accept() override;

    const char* domainBuf() const { return m_domain; }
    const char* serverBuf() const { return m_server; }

private:
    void setupUI();

    QLineEdit* m_editDomain = nullptr;
    QLineEdit* m_editServer = nullptr;
    QLineEdit* m_editDesc = nullptr;
    char m_domain[DNS_NAME_SIZE] = {};  // widths of tbl_rule's columns, with the NUL
    char m_server[RULE_SERVER_SIZE] = {};
    char m_desc[DB_DESC_SIZE] = {};
};

class Cfrm_rule : public Cfrm_list
{
public:
    explicit Cfrm_rule(QWidget* parent);

    void loadData() override;
    void onAddBtn() override;
    void onEditBtn() override;
    void onDeleteBtn() override;

    Cdlg_rule* dialog() const { return m_dlg; }
    // The timer's work: the rows again when the rules changed, then the health cells.
    void refresh();
    void refreshHealth();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setupUI();
    // The selected row when it is the user's; otherwise says why it cannot be changed and gives -1.
    int selectedUserRow(const char* what);
    void actNetworkRules(bool on);

    Cdlg_rule* m_dlg = nullptr;       // owned by this window through Qt
    QTimer* m_timer = nullptr;        // owned through Qt; runs while the window is shown
    QAction* m_actNetwork = nullptr;  // owned through Qt: the network's own rules on or off
    uint64_t m_generation = 0;        // of the rules the rows were read from
};
