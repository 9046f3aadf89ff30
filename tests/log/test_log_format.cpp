// The log's own printf subset against the C library: for every format it accepts, the same text, the same cut
// and the same returned length. (outputLog with formats outside the subset: tests/log/test_log.cpp.)
#include "log/log_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Formats the arguments with both, into rooms from none to plenty, and compares bytes and lengths.
void expect_as_vsnprintf(const char* format, ...)
{
    SCOPED_TRACE(format);
    ASSERT_TRUE(log_format_is_simple(format));
    for (int room : {1, 2, 3, 5, 8, 13, 40, 200}) {
        SCOPED_TRACE(room);
        char want[256];
        char got[256];
        std::memset(want, 'W', sizeof want);
        std::memset(got, 'W', sizeof got);  // bytes past the room stay as they were, as with the library
        va_list ap;
        va_start(ap, format);
        va_list copy;
        va_copy(copy, ap);
        int wantLen = std::vsnprintf(want, static_cast<size_t>(room), format, ap);
        int gotLen = log_format_simple(got, room, format, copy);
        va_end(copy);
        va_end(ap);
        EXPECT_EQ(gotLen, wantLen);
        EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want));
    }
}

}  // namespace

TEST(LogFormat, SubsetWritesWhatTheLibraryWrites)
{
    const char* intFormats[] = {"%d", "%i", "[%5d]", "[%05d]", "[%1d]", "[%012d]", "[%99d]", "x%dy", "%02d:%02d"};
    const int ints[] = {INT_MIN, -100000, -42, -1, 0, 7, 123456, INT_MAX};
    for (const char* f : intFormats) {
        for (int v : ints) {
            expect_as_vsnprintf(f, v, v);
        }
    }
    const char* unsignedFormats[] = {"%u", "%x", "%X", "[%04x]", "[%08X]", "[%2x]", "[%10u]", "%u%%"};
    const unsigned unsigneds[] = {0u, 1u, 9u, 0x1au, 0xbeefu, 65535u, 4294967295u};
    for (const char* f : unsignedFormats) {
        for (unsigned v : unsigneds) {
            expect_as_vsnprintf(f, v);
        }
    }
    const char* texts[] = {"", "a", "127.0.0.1", "www.example.org", "caf\xc3\xa9", nullptr};
    for (const char* t : texts) {
        expect_as_vsnprintf("'%s'", t);
        expect_as_vsnprintf("[%12s]", t);
        expect_as_vsnprintf("[%1s]", t);
    }
    for (int c : {int{'o'}, int{' '}, int{'%'}, 0x7f, 0xe9}) {
        expect_as_vsnprintf("%c", c);
        expect_as_vsnprintf("[%3c]", c);
    }
    expect_as_vsnprintf("");
    expect_as_vsnprintf("no conversion at all");
    expect_as_vsnprintf("100%%");
    expect_as_vsnprintf("[%04x] '%s' query domain '%s' type %d", 0x1au, "127.0.0.1", "www.example.org", 28);
}

TEST(LogFormat, OnlyTheSubsetIsWrittenByTheLog)
{
    const struct
    {
        const char* format;
        bool simple;
    } cases[] = {
        {"plain", true},     {"%s %c %d %i %u %x %X %%", true},
        {"%05d %99x", true}, {"%100d", false},  // width past two digits
        {"%-5d", false},     {"%+d", false},
        {"% d", false},      {"%.2s", false},
        {"%05s", false},     {"%03c", false},  // '0' only for numbers
        {"%ld", false},      {"%lld", false},
        {"%zu", false},      {"%p", false},
        {"%f", false},       {"%n", false},
        {"%", false},        {"trailing %", false},  // a lone '%' at the end
        {"%%%", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(log_format_is_simple(c.format), c.simple);
    }
}
