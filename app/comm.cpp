// The program's data directories and its database file.
#include "app/comm.h"

#include "platform/base/kov_sys.h"

// Appends one level to path and creates it when it is missing; the outcome is the caller's later open to find.
static void comm_add_dir(Ckov_tmp_str& path, const char* level)
{
    path.appendStr(level);
    if (!KovHasDir(path.c_str())) {
        KovCreateDir(path.c_str());
    }
}

void getAppDataDir(Ckov_tmp_str& path)
{
    KovGetAppDataPath(path);
    comm_add_dir(path, kCommAppDirName);
}

void getConfigDir(Ckov_tmp_str& path)
{
    getAppDataDir(path);
    comm_add_dir(path, kCommConfigDirName);
}

void getConfigFile(Ckov_tmp_str& path)
{
    getConfigDir(path);
    path.appendStr("local.dat");
}

void getLogDir(Ckov_tmp_str& path)
{
    getAppDataDir(path);
    comm_add_dir(path, kCommLogDirName);
}
