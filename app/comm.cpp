// The program's data directories and its database file.
#include "app/comm.h"

#include "platform/base/kov_sys.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

// Appends one level to path and creates it when it is missing; the outcome is the caller's later open to find.
static void comm_add_dir(Ckov_tmp_str& path, const char* level)
{
    path.appendStr(level);
    if (path.c_str()[0] == '/' && !KovHasDir(path.c_str())) {  // never a folder relative to where we run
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

// 0 when dir is missing or a folder of the user's that nobody else may write in; else 1 with why.
static int comm_check_dir(const char* dir, Ckov_tmp_str& why)
{
    Ckov_tmp_str bare;  // without the final "/", so that a file of that name reads as a file
    bare.init(dir, static_cast<int>(std::strlen(dir)) - 1);
    struct stat st
    {
    };
    if (stat(bare.c_str(), &st) != 0) {  // follows a link: what counts is the folder the data would go to
        if (errno == ENOENT) {
            return 0;  // made later, private
        }
        why.set("%s cannot be read: %s.", dir, std::strerror(errno));
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        why.set("%s is not a folder.", dir);
        return 1;
    }
    if (st.st_uid != geteuid()) {
        why.set("%s belongs to another user (uid %u); the data must be kept in a folder of your own.", dir,
                static_cast<unsigned>(st.st_uid));
        return 1;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why.set("%s can be written by other users (mode %03o); it must be writable by you alone.", dir,
                static_cast<unsigned>(st.st_mode & 0777));
        return 1;
    }
    return 0;
}

int comm_check_data_dirs(Ckov_tmp_str& why)
{
    Ckov_tmp_str path;
    if (KovGetAppDataPath(path) != 0) {
        why.set("There is no home folder (HOME is not set and the user has no entry in the password database), so "
                "there is no place of your own for the data. Set HOME and start again.");
        return 1;
    }
    path.appendStr(kCommAppDirName);
    if (comm_check_dir(path.c_str(), why) != 0) {
        return 1;
    }
    for (const char* level : {kCommConfigDirName, kCommLogDirName}) {
        Ckov_tmp_str sub;
        sub.init(path.c_str());
        sub.appendStr(level);
        if (comm_check_dir(sub.c_str(), why) != 0) {
            return 1;
        }
    }
    return 0;
}
