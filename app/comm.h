// The program's data directories and its database file, below the user's home: ~/.brellum/.
#pragma once

#include "platform/base/kov_str.h"

// The directory names below the application-data path, for code that must name the paths without creating them
// (the crash report builds its path when the handlers are installed).
inline constexpr char kCommAppDirName[] = ".brellum/";
inline constexpr char kCommConfigDirName[] = "config/";
inline constexpr char kCommLogDirName[] = "log/";

// Each fills an empty buffer with an absolute path; directory paths end with "/". The directories are created
// (mode 0700, one level each) when missing; failures are not reported: the later open of a file in them fails.
// Without a home (see comm_check_data_dirs) the paths are relative and nothing is created.
void getAppDataDir(Ckov_tmp_str& path);  // ~/.brellum/
void getConfigDir(Ckov_tmp_str& path);   // ~/.brellum/config/
void getConfigFile(Ckov_tmp_str& path);  // ~/.brellum/config/local.dat (neither created nor tested)
void getLogDir(Ckov_tmp_str& path);      // ~/.brellum/log/

// Checked before anything is written: the user has a home, and the data folder and its config and log folders,
// where they exist, are folders (after following links: ~/.brellum may be a link into the user's own files) owned
// by the user and writable by nobody else. 0, or 1 with why set to a message that names the folder.
int comm_check_data_dirs(Ckov_tmp_str& why);
