// The DoT servers window: lists tbl_dot and adds, edits and deletes servers through Cdlg_dot. Every change
// rebuilds the server list, so the next forwarded query already uses it. Beside each server, its health as the
// DoT client keeps it, refreshed once a second while the window is shown.
#pragma once

#include "db/db.h"
#include "ui/ui_comm.h"

#include <QString>

class QGridLayout;
class QLineEdit;
class QHideEvent;
class QTimer;
struct Cdot_health;

// The health columns of one server, as shown. A null health: never asked (all blank but the state).
struct Cdot_health_texts
{
    QString state;         // "answering", "failing since hh:mm:ss", "backing off until hh:mm:ss", "not asked yet"
    QString lastError;     // the reason while the server is not answering; blank once it answers again
    QString lastErrorTip;  // "reason (detail) at hh:mm:ss" of the last failure, kept after it answers again
    QString rtt;           // smoothed round trip in ms, blank before the first answer
    QString answered;
    QString failed;
    QString certExpiry;  // yyyy-MM-dd of the last handshake's certificate, blank when none
};
Cdot_health_texts VeskDotHealthTexts(const Cdot_health* health);

// Edits one server; the address is the key and is locked while editing.
class Cdlg_dot : public Cdlg_common
{
public:
    explicit Cdlg_dot(QWidget* parent);

    // Adding when address is blank (the address field open), editing otherwise (locked). Null allowed.
    void init(const char* address, const char* description);
    void disableIndexItems();
    void enableIndexItems();
    void accept() override;

    const char* addrBuf() const { return m_addr; }
    const char* descBuf() const { return m_desc; }

private:
    void setupUI();
    void setupUI_Widgets(QGridLayout* grid);

    QLineEdit* m_editAddr = nullptr;
    QLineEdit* m_editDesc = nullptr;
    char m_addr[DNS_SERVER_SIZE] = {};  // widths of tbl_dot's columns, with the NUL
    char m_desc[DB_DESC_SIZE] = {};
};

class Cfrm_dot : public Cfrm_list
{
public:
    explicit Cfrm_dot(QWidget* parent);

    void loadData() override;
    void onAddBtn() override;
    void onEditBtn() override;
    void onDeleteBtn() override;

    Cdlg_dot* dialog() const { return m_dlg; }
    // Puts the DoT client's current health into the health columns of every row (the timer's work).
    void refreshHealth();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setupUI();
    void initColumnView();
    void addItem(const char* address, const char* description);

    Cdlg_dot* m_dlg = nullptr;        // owned by this window through Qt
    QTimer* m_healthTimer = nullptr;  // owned through Qt; runs while the window is shown
};
