// Start at login: the user's XDG autostart entry for the program (~/.config/autostart/brellum.desktop), which
// starts what the installed desktop entry starts, with --tray.
//
// Threads: GUI thread only. The entry is written as the user's own file in a folder of the user's own: a folder
// that belongs to someone else or that others may write in is refused, the entry is replaced by a rename (so a
// link found in its place is replaced, never written through) and removing it removes the name only.
#pragma once

#include <QString>

// Results of the entry's functions.
enum Eautostart_rc : int
{
    AUTOSTART_OK = 0,
    AUTOSTART_NO_HOME = 1,     // neither XDG_CONFIG_HOME nor HOME names an absolute folder
    AUTOSTART_BAD_FOLDER = 2,  // the folder is not the user's own, or others may write in it
    AUTOSTART_IO = 3,          // a system call failed (errno says which)
};

// The folder that holds the entry: $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart ("" when neither).
QString autostart_dir();
// The command line the entry starts: the installed desktop entry's Exec (field codes dropped), else the launcher
// beside this program (brellum-launch) or this program's own path, quoted as desktop entries want; then --tray.
QString autostart_exec();
// true when the entry is there as a regular file.
bool autostart_present();
// Writes the entry for exec (the folders made as the user's own when missing). AUTOSTART_ codes.
int autostart_write(const QString& exec);
// Removes the entry; none there is AUTOSTART_OK.
int autostart_remove();
