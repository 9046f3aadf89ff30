// Bounded text helpers and text buffers of the base library.
#include "platform/base/kov_str.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

// Checks the text helpers at their edges: null input, zero limits, exact fits and text that is too
// long. Bounded functions must cut, terminate and leave the bytes past their limit alone, which
// the tests see through filler bytes placed there. The text buffers share one convention: a call
// that writes returns the whole length now held, not the part it added. Number conversions are
// tried at both ends of the int range, and the stored-string pair by a round trip.
TEST(KovCopyStr, CutsAndTerminates)
{
    char buf[8];
    std::memset(buf, 'x', sizeof(buf));
    // The limit counts characters without the terminator, so 5 needs six bytes, and this 8-byte
    // buffer allows at most 7.
    EXPECT_EQ(KovCopyStr(buf, "abcdefghij", 5), 5);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(buf[5], 0);
    EXPECT_EQ(buf[6], 'x');  // nothing written beyond max + 1 bytes

    EXPECT_EQ(KovCopyStr(buf, "ab", 7), 2);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(KovCopyStr(buf, "", 7), 0);
    EXPECT_STREQ(buf, "");
}

TEST(KovCopyStr, NullAndZero)
{
    char buf[4] = "abc";
    EXPECT_EQ(KovCopyStr(buf, nullptr, 3), 0);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "abc");
    // Even a limit of 0 writes the terminator, so the old "abc" does not survive.
    EXPECT_EQ(KovCopyStr(buf, "zz", 0), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(KovCopyStr(nullptr, "zz", 3), 0);  // no crash
}

TEST(KovStrIsBlank, Table)
{
    // Space, tab, CR and LF are blank, as are null and empty text. A vertical tab counts as text
    // here, unlike in isspace.
    struct Case
    {
        const char* text;
        int blank;
    } cases[] = {
        {nullptr, 1}, {"", 1},    {" ", 1},   {"\t", 1}, {"\r\n", 1}, {" \t\r\n ", 1},
        {"a", 0},     {" a ", 0}, {"\ta", 0}, {".", 0},  {"\v", 0},   {"  x\n", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KovStrIsBlank(c.text), c.blank) << (c.text ? c.text : "(null)");
    }
}

TEST(KovStrNLen, Bounded)
{
    EXPECT_EQ(KovStrNLen(nullptr, 10), 0);
    EXPECT_EQ(KovStrNLen("abcdef", 3), 3);
    EXPECT_EQ(KovStrNLen("abc", 10), 3);
    EXPECT_EQ(KovStrNLen("abc", 0), 0);
    // A limit of INT_MAX must not overflow any end position computed from it; the terminator ends
    // the count.
    EXPECT_EQ(KovStrNLen("abc", 2147483647), 3);
}

TEST(KovStrToInt, Forms)
{
    EXPECT_EQ(KovStrToInt(nullptr), 0);
    EXPECT_EQ(KovStrToInt(""), 0);
    EXPECT_EQ(KovStrToInt("abc"), 0);
    EXPECT_EQ(KovStrToInt("42"), 42);
    // Leading spaces are skipped and reading stops at the first character that is no digit.
    EXPECT_EQ(KovStrToInt("  -17x"), -17);
    EXPECT_EQ(KovStrToInt("+8"), 8);
    EXPECT_EQ(KovStrToInt("99999999999999"), INT_MAX);
    EXPECT_EQ(KovStrToInt("-99999999999999"), INT_MIN);
    // INT_MIN has no positive counterpart in int, so a conversion that builds the positive value
    // in an int and negates it would overflow.
    EXPECT_EQ(KovStrToInt("-2147483648"), INT_MIN);
}

TEST(KovIntToStr, Forms)
{
    char buf[64];
    EXPECT_STREQ(KovIntToStr(0, buf, sizeof(buf)), "0");
    EXPECT_STREQ(KovIntToStr(-123, buf, sizeof(buf)), "-123");
    EXPECT_STREQ(KovIntToStr(INT_MIN, buf, sizeof(buf)), "-2147483648");
    char small[3];
    // Three bytes hold two digits and the terminator; the rest of the number is dropped.
    EXPECT_STREQ(KovIntToStr(12345, small, sizeof(small)), "12");
}

TEST(KovMemReset, Zeroes)
{
    char buf[5] = {1, 2, 3, 4, 5};
    KovMemReset(buf, 4);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[3], 0);
    EXPECT_EQ(buf[4], 5);
    KovMemReset(nullptr, 4);
}

TEST(KovTmpStr, SetAppendAndCutAtCapacity)
{
    Ckov_tmp_str s;
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(s.set("%s-%d", "a", 1), 3);
    EXPECT_STREQ(s.c_str(), "a-1");
    // The result is the total length: 3 for "a-1", plus 2 for "/b", gives 5, and "cd" makes it 7.
    EXPECT_EQ(s.append("/%s", "b"), 5);
    EXPECT_EQ(s.appendStr("cd"), 7);
    EXPECT_STREQ(s.c_str(), "a-1/bcd");

    std::string big(5000, 'q');
    s.init(big.c_str());
    EXPECT_EQ(s.getStrLen(), Ckov_tmp_str::Capacity - 1);
    EXPECT_EQ(std::strlen(s.c_str()), static_cast<size_t>(Ckov_tmp_str::Capacity - 1));
    EXPECT_EQ(s.append("more"), Ckov_tmp_str::Capacity - 1);
    EXPECT_EQ(s.appendStr("more"), Ckov_tmp_str::Capacity - 1);

    s.clear();
    s.set("%s", big.c_str());
    EXPECT_EQ(s.getStrLen(), Ckov_tmp_str::Capacity - 1);

    s.set("%s", std::string(4090, 'a').c_str());
    // 4090 characters leave room for five more before the terminator, so "01234" is kept and the
    // length is 4095.
    EXPECT_EQ(s.append("%s", "0123456789"), Ckov_tmp_str::Capacity - 1);
    EXPECT_EQ(std::string(s.c_str()).substr(4090), "01234");
}

TEST(KovTmpStr, InitWithLengthAndSelfReference)
{
    Ckov_tmp_str s;
    s.init("abcdef", 3);
    EXPECT_STREQ(s.c_str(), "abc");
    s.init(nullptr);
    EXPECT_STREQ(s.c_str(), "");
    s.set("x");
    // The arguments point into the buffer being rewritten, so the new text must be formed before
    // the old is overwritten.
    s.set("%s%s", s.c_str(), s.c_str());
    EXPECT_STREQ(s.c_str(), "xx");
    s.append("%s", s.c_str());
    EXPECT_STREQ(s.c_str(), "xxxx");
}

TEST(KovTmpStrProxy, CutsAtBufferSize)
{
    char buf[10];
    std::memset(buf, 'x', sizeof(buf));
    Ckov_tmp_str_proxy p(buf, 8);
    EXPECT_EQ(p.getStrLen(), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(p.append("%s", "abc"), 3);
    // A size of 8 allows 7 characters: after "abc" four are left, and "12345" is cut to "1234".
    EXPECT_EQ(p.append("%d", 12345), 7);
    EXPECT_STREQ(buf, "abc1234");
    EXPECT_EQ(p.append("zzz"), 7);
    EXPECT_STREQ(buf, "abc1234");
    EXPECT_EQ(buf[8], 'x');

    Ckov_tmp_str_proxy none(nullptr, 10);
    EXPECT_EQ(none.append("abc"), 0);
}

TEST(KovTmpStrProxy, LogLineBound)
{
    static char line[5120];
    std::string msg(6000, 'm');
    Ckov_tmp_str_proxy p(line, sizeof(line));
    p.append("%s | %s", "2026-01-01 00:00:00.000", msg.c_str());
    // The time and separator take 26 characters, so 5093 of the 6000 fit before the terminator in
    // the last byte.
    EXPECT_EQ(p.getStrLen(), 5119);
    EXPECT_EQ(std::strlen(line), 5119u);
}

TEST(KovStr, Grows)
{
    // Built with 8 and filled to 3893 characters, so the text has to survive being moved to larger
    // storage.
    Ckov_str s(8);
    EXPECT_STREQ(s.c_str(), "");
    std::string expect;
    for (int i = 0; i < 1000; ++i) {
        s.append("%d,", i);
        expect += std::to_string(i) + ",";
    }
    s.appendStr("end");
    expect += "end";
    EXPECT_EQ(s.c_str(), expect);
    EXPECT_EQ(s.getStrLen(), static_cast<int>(expect.size()));
}

TEST(KovEncryptString, RoundTrip)
{
    char stored[256];
    char plain[128];
    ASSERT_EQ(KovMakeEncryptString(stored, "https://brellum.example/", sizeof(stored)), 0);
    EXPECT_STRNE(stored, "https://brellum.example/");
    ASSERT_EQ(KovGetEncryptString(plain, stored, sizeof(plain)), 0);
    EXPECT_STREQ(plain, "https://brellum.example/");
    EXPECT_EQ(KovGetEncryptString(plain, "zz", sizeof(plain)), 1);
    // Too small an output returns 1 but still leaves a terminated start of the text, four
    // characters here. Callers must go by the return code, not by the text.
    EXPECT_EQ(KovGetEncryptString(plain, stored, 5), 1);
    EXPECT_EQ(std::strlen(plain), 4u);
}
