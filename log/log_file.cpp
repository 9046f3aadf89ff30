// The day's log file.
#include "log/log_file.h"

#include "app/comm.h"
#include "platform/base/kov_sys.h"
#include "platform/base/kov_time.h"

#include <new>

Cvesk_log_file::Cvesk_log_file()
{
    char date[16] = {};
    KovGetCurrDateStr(date, sizeof date);
    Ckov_tmp_str path;
    getLogDir(path);  // creates the log directory on the first drain
    path.append("vesk_log_%s.txt", date);
    m_file = new (std::nothrow) Ckov_file(path.c_str(), nullptr);
    if (m_file != nullptr) {
        m_file->open("ab");  // a failure only loses the lines for the file; the view still gets them
    }
}

Cvesk_log_file::~Cvesk_log_file()
{
    delete m_file;  // closes
}

int Cvesk_log_file::write(const void* data, int size)
{
    if (m_file == nullptr) {
        return 1;
    }
    return m_file->write(data, size);
}
