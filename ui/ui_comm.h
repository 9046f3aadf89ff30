// The list window and OK/Cancel dialog that both maintenance windows build on, and the small helpers of the UI.
//
// Everything here runs on the GUI thread. Text passes between widgets and the store's fixed byte buffers as UTF-8,
// cut to the buffer's width minus one byte.
#pragma once

#include <QDialog>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <functional>
#include <initializer_list>
#include <string>

class Ckov_tmp_str;
class QAction;
class QDialogButtonBox;
class QGridLayout;
class QIcon;
class QKeySequence;
class QLabel;
class QLineEdit;
class QModelIndex;
class QPushButton;
class QShowEvent;
class QToolBar;
class QTreeView;
class QVBoxLayout;
class Cvesk_list_model;
class Cvesk_list_proxy;

// Makes sure the compiled-in images are registered (the resource object lives in a static library, so something
// has to reference it). Safe to call any number of times.
void VeskInitResources();

void EnableEditControl(QLineEdit* edit);
void DisableEditControl(QLineEdit* edit);
// Copies src as UTF-8 into dst, at most max bytes plus the NUL. 4 when dst is null (nothing copied), else 0.
int KovCopyQStr(char* dst, const QString& src, int max);
// Replaces dst's content with src as UTF-8. 4 when dst is null, else 0.
int KovQStringToTmpStr(const QString& src, Ckov_tmp_str* dst);

// A dialog field's label with its object name, child of parent.
QLabel* VeskFieldLabel(const char* text, const char* name, QWidget* parent);

// Copies a cell's text as UTF-8 into a zeroed buffer of size bytes, cut to size - 1 bytes.
void VeskCellToBuf(const QString& cell, char* buf, int size);

// Full size of the primary screen (the first of the application's screens).
QSize WinDesktopSize();
int WinDesktopWidth();
// Available area of the primary screen (less panels and docks); its own origin is not used.
QSize WinAvailableSize();

// Window geometry as pure functions of the screen, so they can be checked for any screen.
// Half of each side, halves rounded upward (1365 gives 683).
QSize VeskHalfSize(const QSize& screen);
// Top-left that centres a window of size win in an available area of size avail (integer halves toward zero).
QPoint VeskCenterPos(const QSize& avail, const QSize& win);
// Fixed width of an edit dialog on a screen w pixels wide: 30% from 2048, 40% from 1400, else 60%, truncated.
int VeskDialogWidth(int screenWidth);

// The picture at path centred in a square, so tool bar labels line up whatever the picture's proportions.
QIcon VeskSquareIcon(const char* path);
// Window flags of every dialog and box: a title and a close button, no minimise or maximise.
Qt::WindowFlags VeskDialogFlags();
// The window a box opens over when it is given none: the active one (a box with no parent opens anywhere and can
// fall behind its window).
QWidget* VeskBoxParent(QWidget* parent);
// A modal warning box with one OK button over parent (or the active window); returns when it is closed.
void VeskWarningBox(const QString& title, const QString& text, QWidget* parent = nullptr);
// A modal question with Yes and No (No the default, so a stray Enter changes nothing). true for Yes.
bool VeskConfirmBox(const QString& title, const QString& text, QWidget* parent = nullptr);
// A modal information box with one OK button.
void VeskInfoBox(const QString& title, const QString& text, QWidget* parent = nullptr);

// The data lives in memory only (local.dat was unusable at start): nothing typed is kept after quitting.
bool VeskMemoryOnly();
// Rows the user would lose on quitting: every local host and DoT server while in memory only, else 0.
int VeskUnsavedRows();

// Where a list window opens: beside its parent's frame (right, else left) when the screen has room there, else
// offset down and right from it; always inside the available area.
QPoint VeskBesidePos(const QRect& avail, const QRect& parentFrame, const QSize& win);

// A flat table of rows under an Add / Edit / Delete tool bar. A derived window adds its columns in its constructor
// (the last through addFinalColumn) and fills the rows in loadData, which runs on every show and after every change
// (reload), so the rows are always the table's. The rows live in a Cvesk_list_model and the view shows them through
// a sort proxy, sorted by the header's column (the first, at the start); row numbers in this class's functions are
// the view's (as shown), and listModel() reaches the rows in their loaded order. The selection is kept across
// reloads by the key columns' texts, so a window may also refresh cells or columns of its own at any time without
// losing it. Commands that act on a row (Edit, Delete, and those added with needsRow) are greyed out while no row
// is selected.
class Cfrm_list : public QDialog
{
    Q_OBJECT
public:
    explicit Cfrm_list(QWidget* parent);

    // kind (Evesk_col_kind) says how the column's cells are shown and sorted.
    void addColumn(const QString& title, bool final, int kind = 0);
    void addFinalColumn(const QString& title, int kind = 0) { addColumn(title, true, kind); }
    // Rows as shown. getItemValue gives the stored text (a host name in ACE, as the table holds it).
    int rowCount() const;
    QString getItemValue(int row, int column) const;
    void setItemValue(int row, int column, const QVariant& value);
    void deleteRow(int row);
    void deleteAllRows();
    // True when a row is selected; otherwise warns "No record is selected" and gives false (the commands that
    // need a row are greyed out then, so this is only met from code).
    bool isSelected();
    int selectedRow();
    // The first keyColumns texts of the selected row (empty when none is selected; no warning).
    QStringList selectedKey() const;
    // Selects the row whose key columns hold key; false when there is none.
    bool selectKey(const QStringList& key);
    // Reads the rows again in the current sort order and selects key, or (when key is empty or gone) the row that
    // was selected before.
    void reload(const QStringList& key = QStringList());
    QTreeView* recordView() const { return m_view; }
    Cvesk_list_model* listModel() const { return m_model; }

    virtual void loadData() = 0;
    virtual void onAddBtn() {}
    virtual void onEditBtn() {}
    virtual void onDeleteBtn() {}

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Appends one row at the end with one UTF-8 text per column, in column order (what addItem does).
    void appendRow(std::initializer_list<const char*> texts);
    // How many leading columns make a row's key (1 unless set).
    void setKeyColumns(int columns) { m_keyColumns = columns; }
    // Asks "Delete <kind> <entry>?", then deletes through del unless stored() no longer finds the row; a delete
    // that fails or finds nothing is shown and the row stays. On success the rows are read again.
    void confirmDelete(const QString& kind, const QString& entry, const std::function<bool()>& stored,
                       const std::function<int()>& del);
    // A further tool bar command after Delete, with its shortcut in the tool-tip; needsRow greys it out while no
    // row is selected.
    QAction* addListAction(const char* name, const char* icon, const QString& text, const QKeySequence& key,
                           bool needsRow = false);
    // The title the window was given, with a warning while the data is kept in memory only.
    void setListTitle(const QString& title);
    // The source row of a row as shown, or -1.
    int sourceRow(int row) const;
    // A text the column must fit at the first show, for columns whose cells change while the window is open.
    void setColumnSample(int column, const QString& sample);

protected slots:
    void actAdd();
    void actEdit();
    void actDelete();
    void doubleClicked(const QModelIndex& index);
    // Greys out or enables the commands that need a row.
    void updateActions();

private:
    QAction* m_actAdd = nullptr;
    QAction* m_actEdit = nullptr;
    QAction* m_actDelete = nullptr;
    QList<QAction*> m_rowActions;  // greyed out without a selected row
    QTreeView* m_view = nullptr;
    Cvesk_list_model* m_model = nullptr;  // exists once the final column is added
    Cvesk_list_proxy* m_proxy = nullptr;
    QStringList m_titles;
    QVector<int> m_kinds;
    QStringList m_samples;  // per column, blank for none
    QString m_title;
    QVBoxLayout* m_layout = nullptr;
    QToolBar* m_toolBar = nullptr;
    int m_keyColumns = 1;
    bool m_placed = false;  // sized to the rows and placed beside the parent on the first show only

    void fitAndPlace();
    void growColumns();
    // What the column needs for its header, the first rows' shown texts and (withSample) its sample, in pixels.
    int contentWidth(int column, bool withSample) const;
};

// An OK/Cancel dialog that edits one row; a derived dialog builds its fields in its own setupUI.
class Cdlg_common : public QDialog
{
    Q_OBJECT
public:
    explicit Cdlg_common(QWidget* parent);

    virtual void onShow() {}
    QDialogButtonBox* buttonBox() const { return m_buttonBox; }
    QPushButton* okButton() const { return m_btnOk; }

public slots:
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;
    // Names and titles the dialog and lays it out: a grid for the fields (returned, for setupUI_Widgets to fill)
    // above the button box.
    QGridLayout* setupFieldLayout(const char* objectName, const char* title);
    // A labelled line edit in the next row of grid; fields are kept in order for the tab order and the focus.
    QLineEdit* addField(QGridLayout* grid, const char* label, const char* labelName, const char* editName);
    // Tab order: the fields in order, then Ok, then Cancel. Call once all fields are added.
    void finishFields();
    // Shows a refusal and leaves the dialog open with everything as typed, the focus in the field at fault.
    void refuse(QLineEdit* field, const QString& text);
    // Checks field's text (titled title in the messages) with check into *out. A blank field is "Please configure
    // 'title'." (unless blankOk); any refusal is shown through refuse. true when the value is usable.
    bool checkField(QLineEdit* field, const char* title, int (*check)(const std::string&, std::string*, std::string*),
                    std::string* out, bool blankOk = false);
    // Adding what is already stored (under the description old): the same description again is refused; another
    // one is offered as a change. true to go on and store. kind and entry name it ("Local host", "'x' (addr)").
    bool goOnWithExisting(const QString& kind, const QString& entry, const std::string& old, const std::string& desc,
                          QLineEdit* keyField, QLineEdit* descField);

private:
    QList<QLineEdit*> m_fields;
    QDialogButtonBox* m_buttonBox = nullptr;
    QPushButton* m_btnOk = nullptr;
    QPushButton* m_btnCancel = nullptr;
};
