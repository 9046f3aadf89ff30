// Help that needs no network and no desktop launcher: the installed documentation in a window of its own, and a
// folder's path to copy when no file manager opens it. GUI thread only.
#pragma once

#include <QString>
#include <QStringList>

class QDialog;
class QWidget;

// Where the README may be, in the order they are tried: beside an installed program (share/brellum), the
// system's documentation folder, and the source tree of a program run from its build folder. appDir is the
// program's own folder.
QStringList VeskDocumentationCandidates(const QString& appDir);
// The first candidate that exists, or blank.
QString VeskDocumentationPath(const QString& appDir);
// Opens the README rendered (pictures and links included) in a window over parent; links leave through the desktop.
// Without an installed README a box says where the documentation is. The window is deleted when closed.
QDialog* VeskShowDocumentation(QWidget* parent, const QString& appDir);

// Opens folder with the desktop's opener; when that fails (no file manager, no launcher), a box over parent shows
// the path in a field with a Copy button. opener stands in for the desktop's in tests; it returns true when a
// program took the folder.
void VeskOpenFolder(QWidget* parent, const QString& folder, bool (*opener)(const QString& folder) = nullptr);
