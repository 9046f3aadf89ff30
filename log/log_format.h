// The printf subset the log writes itself: the producers' few lines per query take no trip through the C
// library's general formatter. Every function writes exactly what vsnprintf writes for the same arguments.
#pragma once

#include <cstdarg>

// true when every conversion of format is one that log_format_simple writes: %s, %c, %d, %i, %u, %x, %X and %%,
// with an optional '0' flag (not for %s or %c) and a width below 100.
bool log_format_is_simple(const char* format);
// Writes what vsnprintf writes for a format that log_format_is_simple accepts: at most room - 1 bytes and a NUL
// (room > 0), and returns the length of the whole text.
int log_format_simple(char* out, int room, const char* format, va_list ap) __attribute__((format(printf, 3, 0)));
// As vsnprintf (room > 0), through log_format_simple when the format allows it. Returns the length of the whole
// text, or a negative number when the C library fails.
int log_format(char* out, int room, const char* format, va_list ap) __attribute__((format(printf, 3, 0)));
