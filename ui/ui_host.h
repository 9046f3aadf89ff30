// The local hosts window: lists tbl_host and adds, edits and deletes its entries through Cdlg_host, and reads and
// writes hosts files.
#pragma once

#include "db/db.h"
#include "ui/ui_comm.h"

class QDate;
class QGridLayout;
class QLineEdit;

// Edits one (host, address) entry; host and address are the key and are locked while editing.
class Cdlg_host : public Cdlg_common
{
public:
    explicit Cdlg_host(QWidget* parent);

    // Adding when host is blank (the key fields open), editing otherwise (the key fields locked). Null allowed.
    void init(const char* host, const char* ipaddr, const char* description);
    // Adding, with the fields filled in (the name as people read it); either may be blank.
    void initFilled(const QString& host, const QString& ipaddr);
    void disableIndexItems();
    void enableIndexItems();
    // Checks every field and stores the entry; a refusal keeps the dialog open with the fields as typed.
    void accept() override;

    // The values of the last accepted run, read by the window after the dialog closed.
    const char* hostBuf() const { return m_host; }
    const char* addrBuf() const { return m_addr; }
    const char* descBuf() const { return m_desc; }

private:
    void setupUI();
    void setupUI_Widgets(QGridLayout* grid);

    QLineEdit* m_editHost = nullptr;
    QLineEdit* m_editAddr = nullptr;
    QLineEdit* m_editDesc = nullptr;
    char m_host[DNS_NAME_SIZE] = {};  // widths of tbl_host's columns, with the NUL
    char m_addr[DNS_ADDR_SIZE] = {};
    char m_desc[DB_DESC_SIZE] = {};
};

class Cfrm_host : public Cfrm_list
{
public:
    explicit Cfrm_host(QWidget* parent);

    void loadData() override;
    void onAddBtn() override;
    void onEditBtn() override;
    void onDeleteBtn() override;
    // Imports a hosts file and shows what was added, already there and skipped. true when it was imported.
    bool importFile(const QString& path);
    // Writes the table as a hosts file and says how many rows went where. true when written.
    bool exportFile(const QString& path);
    // Where Export offers to write: the home folder, named by the day ("hosts-2026-12-21").
    static QString exportDefaultPath(const QDate& day);
    // The dialog for a new entry with its fields filled in; an entry stored shows in the list. true when stored.
    bool addFilled(const QString& host, const QString& ipaddr);

    Cdlg_host* dialog() const { return m_dlg; }

private:
    void setupUI();
    void initColumnView();
    void addItem(const char* host, const char* ipaddr, const char* description);
    void actImport();
    void actExport();

    Cdlg_host* m_dlg = nullptr;  // owned by this window through Qt
};
