// The documentation window and the folder box.
#include "ui/ui_help.h"

#include "ui/ui_comm.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

// Finds and shows the README in a window, and opens folders through the desktop with a fallback
// box. The places to look are listed in order of preference, and the first that is a regular file
// wins. For an appDir of /opt/x/bin the first is /opt/x/share/brellum/README.md and the last
// /opt/x/README.md. Both windows are opened without waiting and delete themselves when closed.
QStringList VeskDocumentationCandidates(const QString& appDir)
{
    const QString prefix = QDir::cleanPath(appDir + "/..");
    return {prefix + "/share/brellum/README.md", "/usr/share/brellum/README.md", prefix + "/README.md"};
}

QString VeskDocumentationPath(const QString& appDir)
{
    for (const QString& path : VeskDocumentationCandidates(appDir)) {
        if (QFileInfo(path).isFile()) {
            return path;
        }
    }
    // An empty path is how VeskShowDocumentation learns that none of the places has the file.
    return QString();
}

QDialog* VeskShowDocumentation(QWidget* parent, const QString& appDir)
{
    const QString path = VeskDocumentationPath(appDir);
    if (path.isEmpty()) {
        VeskInfoBox("Brellum documentation",
                    "The documentation is not installed here. It is the file README.md of Brellum's source; an "
                    "installed Brellum keeps it in share/brellum.",
                    parent);
        return nullptr;
    }
    auto* dlg = new QDialog(parent, VeskDialogFlags() | Qt::WindowMaximizeButtonHint);
    dlg->setObjectName("docWindow");
    // The returned pointer is valid only until the window is closed, so a caller must not keep it
    // beyond that.
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle("Brellum documentation");
    auto* rows = new QVBoxLayout(dlg);
    auto* browser = new QTextBrowser(dlg);
    browser->setObjectName("docBrowser");
    browser->setOpenExternalLinks(true);  // a link to the web leaves through the desktop; the README's own stay
    // Relative links and pictures in the README are looked up beside it, so this comes before the
    // source is loaded.
    browser->setSearchPaths({QFileInfo(path).absolutePath()});
    browser->setSource(QUrl::fromLocalFile(path), QTextDocument::MarkdownResource);
    rows->addWidget(browser);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dlg);
    buttons->setObjectName("buttonBox");
    QObject::connect(buttons, &QDialogButtonBox::rejected, dlg, &QDialog::reject);
    rows->addWidget(buttons);
    const QSize avail = WinAvailableSize();
    // At most nine tenths of the available area: on 1366 x 768 the limit is 1229 x 691, so the
    // window opens at 900 x 691.
    dlg->resize(QSize(900, 720).boundedTo(avail * 9 / 10));
    dlg->open();
    return dlg;
}

static bool vesk_desktop_opener(const QString& folder)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void VeskOpenFolder(QWidget* parent, const QString& folder, bool (*opener)(const QString& folder))
{
    // A null opener means the desktop's own. Only when the opener returns false is the box below
    // built.
    if ((opener != nullptr ? opener : vesk_desktop_opener)(folder)) {
        return;
    }
    // No file manager took it: the path, ready to copy into a terminal or another program.
    auto* dlg = new QDialog(parent, VeskDialogFlags());
    dlg->setObjectName("folderBox");
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle("Open folder");
    auto* grid = new QGridLayout(dlg);
    grid->addWidget(new QLabel("No program to open folders was found. The folder is:", dlg), 0, 0, 1, 2);
    auto* field = new QLineEdit(folder, dlg);
    field->setObjectName("folderPath");
    field->setReadOnly(true);
    // Wide enough to show the whole path without scrolling, with 24 pixels to spare for the frame
    // and margins.
    field->setMinimumWidth(field->fontMetrics().horizontalAdvance(folder) + 24);
    grid->addWidget(field, 1, 0);
    auto* copy = new QPushButton("Copy", dlg);
    copy->setObjectName("folderCopy");
    // The lambda keeps a bare pointer to field; with dlg as the context, the connection ends
    // together with the dialog that owns the field.
    QObject::connect(copy, &QPushButton::clicked, dlg, [field] {
        QApplication::clipboard()->setText(field->text());
        field->selectAll();
    });
    grid->addWidget(copy, 1, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dlg);
    buttons->setObjectName("buttonBox");
    QObject::connect(buttons, &QDialogButtonBox::rejected, dlg, &QDialog::reject);
    grid->addWidget(buttons, 2, 0, 1, 2);
    // With the focus on Copy, the keyboard can copy the path straight away.
    copy->setFocus();
    dlg->open();
}
