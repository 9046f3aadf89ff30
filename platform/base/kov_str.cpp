// Bounded text helpers and fixed-capacity text buffers.
#include "kov_str.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int KovCopyStr(char* target, const char* source, int max)
{
    if (target == nullptr) {
        return 0;
    }
    if (source == nullptr || max <= 0) {
        target[0] = 0;
        return 0;
    }
    int n = 0;
    // max leaves out the terminator: "hello" with max 3 writes "hel" and a NUL at target[3], four
    // bytes in all.
    while (n < max && source[n] != 0) {
        target[n] = source[n];
        ++n;
    }
    target[n] = 0;
    return n;
}

int KovStrIsBlank(const char* text)
{
    if (text == nullptr) {
        return 1;
    }
    for (const char* p = text; *p != 0; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
            return 0;
        }
    }
    return 1;
}

int KovStrNLen(const char* text, int bound)
{
    if (text == nullptr || bound <= 0) {
        return 0;
    }
    int n = 0;
    // The bound is tested before the character is read, so text without a NUL is fine as long as
    // bound bytes are readable.
    while (n < bound && text[n] != 0) {
        ++n;
    }
    return n;
}

int KovStrToInt(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    long long value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        // The limit is 2147483648, one above INT_MAX, because that is the magnitude of INT_MIN:
        // "-2147483648" comes out exact, while the same digits without the minus are clamped to
        // INT_MAX below. Holding value here also keeps the next multiplication by ten far inside
        // long long.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;  // saturate; keep scanning digits
        }
        ++p;
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

char* KovIntToStr(int value, char* buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return buf;
    }
    std::snprintf(buf, static_cast<size_t>(size), "%d", value);
    return buf;
}

void KovMemReset(void* area, size_t length)
{
    if (area != nullptr && length > 0) {
        std::memset(area, 0, length);
    }
}

// Plain text of a scrambled text: stored is hex, two digits a byte, each byte XORed with a rolling key.
static const unsigned char kScrambleKey[] = {0x5b, 0x27, 0xc3, 0x91, 0x3e, 0x6d, 0xa4, 0x18};

static int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

int KovGetEncryptString(char* target, const char* stored, int length)
{
    if (target == nullptr || length <= 0) {
        return 1;
    }
    target[0] = 0;
    if (stored == nullptr) {
        return 1;
    }
    int n = 0;
    for (const char* p = stored; p[0] != 0; p += 2) {
        int hi = hexValue(p[0]);
        // p[1] may be the terminator when the number of digits is odd; lo is then -1 and the loop
        // ends before p += 2 could step over the NUL.
        int lo = p[1] != 0 ? hexValue(p[1]) : -1;
        if (hi < 0 || lo < 0 || n >= length - 1) {
            target[n] = 0;
            return 1;
        }
        // XOR undoes itself, so applying the key byte of the same position restores the plain
        // byte. The position counts decoded bytes, not hex digits, and must advance just as in
        // KovMakeEncryptString.
        target[n] = static_cast<char>(((hi << 4) | lo) ^ kScrambleKey[static_cast<size_t>(n) % sizeof(kScrambleKey)]);
        ++n;
    }
    target[n] = 0;
    return 0;
}

int KovMakeEncryptString(char* target, const char* plain, int length)
{
    static const char digits[] = "0123456789abcdef";
    if (target == nullptr || length <= 0) {
        return 1;
    }
    target[0] = 0;
    if (plain == nullptr) {
        return 1;
    }
    int out = 0;
    for (int i = 0; plain[i] != 0; ++i) {
        // Each character takes two digits and the terminator one byte more, so n characters need
        // 2n + 1. With length 5 two characters fit; at the third, out is 4 and 4 + 2 > 4 stops
        // with the first two kept.
        if (out + 2 > length - 1) {
            target[out] = 0;
            return 1;
        }
        unsigned v = static_cast<unsigned char>(plain[i]) ^ kScrambleKey[static_cast<size_t>(i) % sizeof(kScrambleKey)];
        target[out++] = digits[(v >> 4) & 0xf];
        target[out++] = digits[v & 0xf];
    }
    target[out] = 0;
    return 0;
}

// ---- Ckov_tmp_str

void Ckov_tmp_str::init(const char* data, int length)
{
    if (data == nullptr) {
        clear();
        return;
    }
    // A length given by the caller is trusted up to the cut and not checked for a NUL inside data;
    // only a negative one makes the text be measured.
    int n = length < 0 ? KovStrNLen(data, Capacity - 1) : (length > Capacity - 1 ? Capacity - 1 : length);
    // memmove, because data may lie inside m_buf itself.
    std::memmove(m_buf, data, static_cast<size_t>(n));
    m_buf[n] = 0;
    m_len = n;
}

__attribute__((format(printf, 4, 0))) static int tmpAppendV(char* buf, int& len, int capacity, const char* format,
                                                            va_list ap)
{
    // Formats into a scratch buffer first so that arguments may point into buf itself.
    char scratch[Ckov_tmp_str::Capacity];
    int r = std::vsnprintf(scratch, sizeof(scratch), format, ap);
    if (r > 0) {
        // vsnprintf returns the length the full text would have had, which can exceed what scratch
        // holds.
        int n = r > static_cast<int>(sizeof(scratch)) - 1 ? static_cast<int>(sizeof(scratch)) - 1 : r;
        // One byte is set aside for the terminator: at capacity 4096 and len 4090, five more
        // characters fit.
        int room = capacity - 1 - len;
        if (n > room) {
            n = room;
        }
        if (n > 0) {
            std::memcpy(buf + len, scratch, static_cast<size_t>(n));
            len += n;
        }
    }
    buf[len] = 0;
    return len;
}

int Ckov_tmp_str::set(const char* format, ...)
{
    if (format == nullptr) {
        clear();
        return 0;
    }
    // Formatting aside lets an argument be this object's own c_str().
    char scratch[Capacity];
    va_list ap;
    va_start(ap, format);
    int r = std::vsnprintf(scratch, sizeof(scratch), format, ap);
    va_end(ap);
    // A formatting error empties the text here, whereas append keeps what was there.
    if (r < 0) {
        clear();
        return 0;
    }
    int n = r > Capacity - 1 ? Capacity - 1 : r;
    std::memcpy(m_buf, scratch, static_cast<size_t>(n));
    m_buf[n] = 0;
    m_len = n;
    return m_len;
}

int Ckov_tmp_str::append(const char* format, ...)
{
    if (format == nullptr) {
        return m_len;
    }
    va_list ap;
    va_start(ap, format);
    tmpAppendV(m_buf, m_len, Capacity, format, ap);
    va_end(ap);
    return m_len;
}

int Ckov_tmp_str::appendStr(const char* text)
{
    if (text == nullptr) {
        return m_len;
    }
    int room = Capacity - 1 - m_len;
    // With the buffer full, room is 0, KovStrNLen returns 0 and the text stays unchanged.
    int n = KovStrNLen(text, room);
    std::memmove(m_buf + m_len, text, static_cast<size_t>(n));
    m_len += n;
    m_buf[m_len] = 0;
    return m_len;
}

// ---- Ckov_tmp_str_proxy

Ckov_tmp_str_proxy::Ckov_tmp_str_proxy(char* buffer, int size) : m_buf(buffer), m_size(size), m_len(0)
{
    // Unusable storage is reduced to a null buffer, the one state append has to test for.
    if (m_buf == nullptr || m_size <= 0) {
        m_buf = nullptr;
        m_size = 0;
        return;
    }
    m_buf[0] = 0;
}

int Ckov_tmp_str_proxy::append(const char* format, ...)
{
    if (m_buf == nullptr || format == nullptr) {
        return m_len;
    }
    int room = m_size - m_len;  // bytes left including the terminator
    if (room <= 1) {
        m_buf[m_len] = 0;
        return m_len;
    }
    va_list ap;
    va_start(ap, format);
    // Writes straight into the caller's storage without a scratch copy, so arguments must not
    // point into it, unlike with Ckov_tmp_str.
    int r = std::vsnprintf(m_buf + m_len, static_cast<size_t>(room), format, ap);
    va_end(ap);
    if (r < 0) {
        m_buf[m_len] = 0;
        return m_len;
    }
    // Counts what was stored, not what was asked for: with room 10 and r 25, m_len grows by 9. It
    // thus stays at most m_size - 1.
    m_len += r > room - 1 ? room - 1 : r;
    m_buf[m_len] = 0;
    return m_len;
}

// ---- Ckov_str

Ckov_str::Ckov_str(int capacity)
{
    reserve(capacity > 0 ? capacity : 16);
}

Ckov_str::~Ckov_str()
{
    std::free(m_buf);
}

bool Ckov_str::reserve(int need)
{
    if (need <= m_cap) {
        return true;
    }
    // Doubling keeps repeated appends cheap: need 300 at capacity 256 gives 512. The sum runs in
    // long long so that it can pass INT_MAX without overflow before being capped.
    long long cap = m_cap > 0 ? m_cap : 16;
    while (cap < need) {
        cap *= 2;
    }
    if (cap > INT_MAX) {
        cap = INT_MAX;
    }
    if (cap < need) {
        return false;
    }
    // The result goes to p first: when realloc fails, the old block is still valid and m_buf,
    // m_cap and the text remain as they were.
    char* p = static_cast<char*>(std::realloc(m_buf, static_cast<size_t>(cap)));
    if (p == nullptr) {
        return false;
    }
    // A first block comes uninitialised and needs its terminator; a grown one brings its text
    // along.
    if (m_buf == nullptr) {
        p[0] = 0;
    }
    m_buf = p;
    m_cap = static_cast<int>(cap);
    return true;
}

int Ckov_str::append(const char* format, ...)
{
    if (format == nullptr) {
        return m_len;
    }
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The first vsnprintf uses up ap, so a second pass after growing needs its own copy.
    va_copy(ap2, ap);
    // Without a buffer both are 0, so r < room cannot hold and the growing branch makes the first
    // block.
    int room = m_cap - m_len;
    int r = m_buf != nullptr ? std::vsnprintf(m_buf + m_len, static_cast<size_t>(room), format, ap)
                             : std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (r < 0) {
        if (m_buf != nullptr) {
            m_buf[m_len] = 0;
        }
        va_end(ap2);
        return m_len;
    }
    // Strictly less, because r leaves out the terminator: 10 characters need a room of 11.
    if (r < room) {
        m_len += r;
        va_end(ap2);
        return m_len;
    }
    // Added up in long long first, so the int sum passed to reserve cannot overflow.
    if (static_cast<long long>(m_len) + r + 1 <= INT_MAX && reserve(m_len + r + 1)) {
        std::vsnprintf(m_buf + m_len, static_cast<size_t>(m_cap - m_len), format, ap2);
        m_len += r;
    } else if (m_buf != nullptr) {
        // The first pass already filled the room up to the last byte, so only the length has to
        // follow.
        m_len = m_cap - 1;  // keep what fitted
        m_buf[m_len] = 0;
    }
    va_end(ap2);
    return m_len;
}

int Ckov_str::appendStr(const char* text)
{
    if (text == nullptr) {
        return m_len;
    }
    size_t n = std::strlen(text);
    // Cut so that m_len + n + 1 is at most INT_MAX, the largest size reserve can take.
    if (n > static_cast<size_t>(INT_MAX - 1 - m_len)) {
        n = static_cast<size_t>(INT_MAX - 1 - m_len);
    }
    if (!reserve(m_len + static_cast<int>(n) + 1)) {
        // Growth failed: n shrinks to what the present block still holds beside the terminator.
        n = m_cap > m_len ? static_cast<size_t>(m_cap - 1 - m_len) : 0;
        if (m_buf == nullptr) {
            return m_len;
        }
    }
    std::memmove(m_buf + m_len, text, n);
    m_len += static_cast<int>(n);
    m_buf[m_len] = 0;
    return m_len;
}
