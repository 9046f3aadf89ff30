// A hosts-file import run off the GUI thread: a worker thread of its own reads, checks and stores the file while a
// progress dialog, parented to the hosts window and modal to it, shows how far it is and offers Cancel.
//
// Threads: the caller is the GUI thread, which keeps running its event loop (so every window paints) until the
// worker ends; the worker runs db_host_import_file alone and shares only its Chosts_import_ctl (atomics) with
// the GUI. The result, the code and the reason are read after the worker has been joined. The dialog is modal to
// the window and its parents, so no edit of the user's reaches the file database while the import holds it.
#pragma once

#include <string>

class QString;
class QWidget;
struct Chosts_import;

// Imports the hosts file at path under a progress dialog of parent. Returns db_host_import_file's code, with
// result and why as there; kHostsImportCancelled when the user cancelled (or the application is quitting).
int VeskRunHostImport(QWidget* parent, const QString& path, Chosts_import* result, std::string* why);
