/*
 * Table tests for TrimChar, which strips one given character from both ends of a wide string in
 * place; for Time64ToSystemTime, which turns seconds since 1970 into a SYSTEMTIME in local time;
 * and for ByteBuffer, which holds, copies and frees bytes. The TimeZone guard sets TZ for each
 * time case and restores the earlier value on scope exit, so zones do not leak between cases or
 * into later tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "common/ByteBuffer.h"
#include "common/ExceptionEx.h"
#include "common/TimeConv.h"
#include "common/TrimChar.h"

namespace {

TEST(TrimCharTest, Cases) {
    struct Case {
        std::wstring text;
        wchar_t ch;
        std::wstring want;
    } cases[] = {
        {L"  two words  ", L' ', L"two words"},
        {L"    ", L' ', L""},
        {L"", L' ', L""},
        {L"\r\nline\r\n", L'\n', L"\r\nline\r"},  // only the given character goes
        {L"xxaxbxx", L'x', L"axb"},
        {L"none", L' ', L"none"},
    };
    // TrimChar edits its argument, so each case is taken by non-const reference and the edited
    // text is compared; "xxaxbxx" shows that inner occurrences stay.
    for (Case& c : cases) {
        TrimChar(c.text, c.ch);
        EXPECT_EQ(c.text, c.want);
    }
}

// Runs the conversion under a fixed time zone and restores the old one.
class TimeZone {
public:
    // tzset must follow setenv so that local-time conversion sees the new zone; the old TZ is kept
    // only when one was set.
    explicit TimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZone() {
        if (hadOld_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

TEST(Time64ToSystemTimeTest, Cases) {
    struct Case {
        const char* tz;
        std::int64_t seconds;
        // dayOfWeek counts from Sunday as 0: 1970-01-01 was a Thursday, hence 4.
        unsigned year, month, dayOfWeek, day, hour, minute, second;
    } cases[] = {
        {"UTC0", 0, 1970, 1, 4, 1, 0, 0, 0},
        {"UTC0", -1, 1969, 12, 3, 31, 23, 59, 59},
        {"UTC0", 951782400, 2000, 2, 2, 29, 0, 0, 0},  // leap day
        {"UTC0", 4102444799LL, 2099, 12, 4, 31, 23, 59, 59},
        {"CST-8", 0, 1970, 1, 4, 1, 8, 0, 0},          // local time, not UTC
    };
    for (const Case& c : cases) {
        // The guard lives for one iteration. In POSIX TZ syntax "CST-8" lies eight hours east of
        // UTC, so second 0 reads as 08:00 local time.
        TimeZone zone(c.tz);
        // Worked case: 951782400 / 86400 = 11016 whole days after 1970-01-01, which is 2000-02-29,
        // a Tuesday (2).
        SYSTEMTIME st = Time64ToSystemTime(c.seconds);
        EXPECT_EQ(st.wYear, c.year) << c.seconds;
        EXPECT_EQ(st.wMonth, c.month) << c.seconds;
        EXPECT_EQ(st.wDayOfWeek, c.dayOfWeek) << c.seconds;
        EXPECT_EQ(st.wDay, c.day) << c.seconds;
        EXPECT_EQ(st.wHour, c.hour) << c.seconds;
        EXPECT_EQ(st.wMinute, c.minute) << c.seconds;
        EXPECT_EQ(st.wSecond, c.second) << c.seconds;
        // The input is whole seconds, so milliseconds are zero in every case.
        EXPECT_EQ(st.wMilliseconds, 0u);
    }
    TimeZone zone("UTC0");
    EXPECT_THROW(Time64ToSystemTime(std::numeric_limits<std::int64_t>::max()), ExceptionEx);
    // wYear holds at most 65535; 2^48 seconds is about 8.9 million years, so the conversion throws
    // instead of storing a truncated year.
    EXPECT_THROW(Time64ToSystemTime(std::int64_t{1} << 48), ExceptionEx);  // past year 65535
}

TEST(ByteBufferTest, HoldsAndFrees) {
    ByteBuffer empty;
    EXPECT_TRUE(empty.Empty());
    empty.Free();  // freeing nothing is fine
    ByteBuffer zeroed(4);
    // A buffer built from a size alone starts filled with zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(zeroed.Data()), 4), std::string(4, '\0'));
    // The bytes include a NUL, so every comparison builds strings with an explicit length of 4.
    const char der[] = {'\x30', '\x82', '\x00', '\x01'};
    ByteBuffer copy(der, sizeof der);
    ASSERT_EQ(copy.Size(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.Data()), 4), std::string(der, 4));
    // Free leaves size 0 and a null data pointer, and it may also run on a buffer that never held
    // anything.
    copy.Free();
    EXPECT_TRUE(copy.Empty());
    EXPECT_EQ(copy.Size(), 0u);
    EXPECT_EQ(copy.Data(), nullptr);
}

}  // namespace
