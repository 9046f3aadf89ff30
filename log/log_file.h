// The day's log file, open for the length of one drain of the log queue.
#pragma once

class Ckov_file;

// Opens ~/.brellum/log/vesk_log_<date>.txt for appending (created when missing) with the date at construction;
// the destructor closes it. A file that cannot be opened is ignored: writes then fail quietly.
class Cvesk_log_file
{
public:
    Cvesk_log_file();
    virtual ~Cvesk_log_file();
    Cvesk_log_file(const Cvesk_log_file&) = delete;
    Cvesk_log_file& operator=(const Cvesk_log_file&) = delete;

    // Appends size bytes. 0 written; 1 not (file not open, or the write failed).
    int write(const void* data, int size);

private:
    Ckov_file* m_file = nullptr;  // owned
};
