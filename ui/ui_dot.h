// The DoT servers window: lists tbl_dot and adds, edits and deletes servers through Cdlg_dot. Every change
// rebuilds the server list, so the next forwarded query already uses it.
#pragma once

#include "ui/ui_comm.h"

class QGridLayout;
class QLineEdit;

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
    char m_addr[56] = {};  // widths of tbl_dot's columns, with the NUL
    char m_desc[64] = {};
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

private:
    void setupUI();
    void initColumnView();
    void addItem(const char* address, const char* description);

    Cdlg_dot* m_dlg = nullptr;  // owned by this window through Qt
};
