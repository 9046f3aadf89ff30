// The printf subset the log writes itself, and the choice between it and the C library.
#include "log/log_format.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

// Formats text in two passes over the format string: log_format has log_format_is_simple scan it,
// and log_format_simple walks it again, taking the arguments, only if the scan accepts every
// conversion. The scan never touches ap, so vsnprintf can still use it from the start.
// log_format_simple checks nothing itself and treats a letter it does not name as unsigned, so a
// new conversion has to go into both functions.
bool log_format_is_simple(const char* format)
{
    for (const char* p = format; *p != 0; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        bool zero = *p == '0';
        if (zero) {
            ++p;
        }
        for (int digits = 0; *p >= '0' && *p <= '9'; ++p) {
            // A third digit refuses the format: %99d passes, %100d goes to the C library.
            if (++digits > 2) {
                return false;
            }
        }
        switch (*p) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
            break;
        case 's':
        case 'c':
            if (zero) {
                return false;
            }
            break;
        // Returning on the NUL also keeps the loop's ++p from stepping past the end of the format.
        default:
            return false;  // also the end of the text after a lone '%'
        }
    }
    return true;
}

int log_format_simple(char* out, int room, const char* format, va_list ap)
{
    // Counts the whole text, stored or not, so the result may exceed room - 1 and tells the caller
    // of a cut.
    int len = 0;
    auto put = [&](char c) {
        if (len < room - 1) {
            out[len] = c;
        }
        ++len;
    };
    // Text runs (the format's literal parts, a %s) are copied whole, as far as the room goes.
    auto putRun = [&](const char* text, int n) {
        const int fit = room - 1 - len;
        if (fit > 0) {
            std::memcpy(out + len, text, static_cast<size_t>(n < fit ? n : fit));
        }
        len += n;
    };
    for (const char* p = format; *p != 0; ++p) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            const int n = static_cast<int>(next != nullptr ? next - p : static_cast<std::ptrdiff_t>(std::strlen(p)));
            putRun(p, n);
            // The loop's own ++p adds the last step; n is at least 1 here, since *p is neither '%'
            // nor NUL.
            p += n - 1;
            continue;
        }
        ++p;
        if (*p == '%') {
            put('%');
            continue;
        }
        bool zero = *p == '0';
        if (zero) {
            ++p;
        }
        int width = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            width = width * 10 + (*p - '0');
        }
        char digits[24];
        int n = 0;
        const char* text = digits;
        bool negative = false;
        switch (*p) {
        case 's':
            text = va_arg(ap, const char*);
            if (text == nullptr) {
                text = "(null)";
            }
            n = static_cast<int>(std::strlen(text));
            break;
        case 'c':
            digits[0] = static_cast<char>(va_arg(ap, int));
            n = 1;
            break;
        case 'd':
        case 'i': {
            // Widened before the sign is turned, because -INT_MIN does not fit an int.
            long long v = va_arg(ap, int);
            negative = v < 0;
            unsigned long long u = static_cast<unsigned long long>(negative ? -v : v);
            do {
                digits[n++] = static_cast<char>('0' + u % 10);
                u /= 10;
            } while (u != 0);
            break;
        }
        default: {  // u, x, X
            unsigned v = va_arg(ap, unsigned);
            const unsigned base = *p == 'u' ? 10u : 16u;
            const char* set = *p == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            do {
                digits[n++] = set[v % base];
                v /= base;
            } while (v != 0);
            break;
        }
        }
        const bool number = *p != 's' && *p != 'c';
        // For -42, n is 2 and the sign takes one more place: %5d gives pad 2 and writes two
        // spaces, then -42; %05d skips the spaces and writes the sign first, then two zeros:
        // -0042.
        int pad = width - n - (negative ? 1 : 0);
        if (!zero) {
            for (; pad > 0; --pad) {
                put(' ');
            }
        }
        if (negative) {
            put('-');
        }
        for (; pad > 0; --pad) {
            put('0');
        }
        if (number) {
            while (n > 0) {
                put(digits[--n]);  // the digits were made lowest first
            }
        } else {
            putRun(text, n);
        }
    }
    if (room > 0) {
        // With room 10, a text of 25 bytes gets its NUL at out[9], one of 4 at out[4].
        out[len < room - 1 ? len : room - 1] = 0;
    }
    return len;
}

int log_format(char* out, int room, const char* format, va_list ap)
{
    if (log_format_is_simple(format)) {
        return log_format_simple(out, room, format, ap);
    }
    return std::vsnprintf(out, static_cast<size_t>(room), format, ap);
}
