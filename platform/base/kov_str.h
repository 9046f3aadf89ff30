// Bounded text helpers and the fixed-capacity text buffers that paths, SQL and log text go through.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies at most max characters of source into target and always terminates it (target needs max + 1 bytes).
// A null source leaves target as the empty text; a null target does nothing. Returns the number copied.
int KovCopyStr(char* target, const char* source, int max);

// 1 for a null, empty or blank (only spaces, tabs, CR, LF) text; 0 otherwise.
int KovStrIsBlank(const char* text);

// Length of text counted up to bound characters; 0 for null.
int KovStrNLen(const char* text, int bound);

// Decimal text to int (leading blanks and a sign allowed, stops at the first non-digit); 0 for null or no digits.
int KovStrToInt(const char* text);

// Writes value as decimal text into buf of size bytes, always terminated. Returns buf.
char* KovIntToStr(int value, char* buf, int size);

// Sets length bytes of area to zero; null does nothing.
void KovMemReset(void* area, size_t length);

// A bounded text of at most Capacity - 1 bytes that cuts silently what does not fit.
class Ckov_tmp_str
{
public:
    static constexpr int Capacity = 4096;

    Ckov_tmp_str() { m_buf[0] = 0; }

    // Replaces the content with length bytes of data (cut to fit); a negative length means up to the NUL.
    void init(const char* data, int length = -1);
    // printf-style replace and append; return the length afterwards.
    int set(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int appendStr(const char* text);
    void clear() { m_len = 0, m_buf[0] = 0; }

    const char* c_str() const { return m_buf; }
    int getStrLen() const { return m_len; }

private:
    char m_buf[Capacity];
    int m_len = 0;
};

// Bounded printf-style appender into caller storage of size bytes (which it keeps terminated).
class Ckov_tmp_str_proxy
{
public:
    Ckov_tmp_str_proxy(char* buffer, int size);
    int append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int getStrLen() const { return m_len; }

private:
    char* m_buf;
    int m_size;
    int m_len;
};

// Growable text; append never fails silently except when memory runs out (then it stops growing).
class Ckov_str
{
public:
    explicit Ckov_str(int capacity = 256);
    ~Ckov_str();
    Ckov_str(const Ckov_str&) = delete;
    Ckov_str& operator=(const Ckov_str&) = delete;

    int append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int appendStr(const char* text);
    const char* c_str() const { return m_buf ? m_buf : ""; }
    int getStrLen() const { return m_len; }

private:
    bool reserve(int need);
    char* m_buf = nullptr;
    int m_len = 0;
    int m_cap = 0;
};

// Plain text of a scrambled text (as KovMakeEncryptString makes it) into target of length bytes, terminated.
// 0 done; 1 when stored is not a scrambled text or target is too small (target then holds what was decoded).
int KovGetEncryptString(char* target, const char* stored, int length);
// The scrambled form of plain into target of length bytes (a tool for making the stored texts). 0 done.
int KovMakeEncryptString(char* target, const char* plain, int length);
