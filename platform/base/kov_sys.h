// Files, directories, the user's data path, language and the diagnostic print.
#pragma once

#include "kov_obj.h"
#include "kov_str.h"

#include <cstdio>

// One line to standard error (a line end is added). Never reaches the user-visible log.
void KovDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A diagnostic made for every question (the server one goes to): written as KovDebug writes, but only while
// BRELLUM_DEBUG is set and not empty. A line per question costs the asking thread a system call on its way, and
// where a service manager keeps standard error, a journal entry each.
void KovDebugDetail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The user's home directory ($HOME, else the password database), ending with "/", into path. 0, or 1 with path
// empty when neither names one: there is no place of the user's own, and no other place stands in for it.
int KovGetAppDataPath(Ckov_tmp_str& path);
// 0 when fd is a regular file owned by this process's user (after an open with O_NOFOLLOW: never a link's
// target), else 1.
int KovFileIsOwn(int fd);
// Non-zero when path names an existing directory.
int KovHasDir(const char* path);
// Creates one directory level with mode 0700. 0 created or already there.
int KovCreateDir(const char* path);

enum Elang_opt : int
{
    LANG_OTHER = 0,
    LANG_CHINESE = 1,
};
// From LC_ALL, then LC_MESSAGES, then LANG (the first that is set and not empty): "zh..." is Chinese.
void KovGetCurrLanguage(Elang_opt* lang);

class Ckov_file : public Ckov_obj
{
public:
    Ckov_file(const char* path, Ckov_obj* parent = nullptr);
    ~Ckov_file() override;  // closes

    // fopen-style mode ("ab"). 0 opened. Files are created with mode 0600.
    int open(const char* mode);
    // Writes size bytes. 0 all written, 1 otherwise (also when not open).
    int write(const void* data, int size);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    int getFd() const { return m_fd; }  // -1 when not open; still the file's, for fstat and the like

private:
    Ckov_tmp_str m_path;
    int m_fd = -1;
};
