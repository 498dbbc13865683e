/*
 * Checks FormatW and FormatA, printf-style formatters that take typed C++ arguments and return a
 * wide or a UTF-8 string. Each case compares a produced string with the expected one. The cases
 * cover widths, precision, flags, hex, null strings and literal percent signs. They also show that
 * a directive with a missing or mismatched argument becomes "(?)" and nothing past the given
 * arguments is read.
 */
#include "common/Format.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Every call runs while the array is initialized, so all formatting is done before the checks in
// the loop.
TEST(FormatTest, WideFormats) {
    // A typed null pointer, so the %s case receives a wchar_t pointer rather than a bare nullptr;
    // it prints as "(null)".
    const wchar_t* nullWide = nullptr;
    struct Case {
        std::wstring got;
        std::wstring want;
    } cases[] = {
        {FormatW(L"%s : %s", L"Kelto::Bind", std::wstring(L"failed")), L"Kelto::Bind : failed"},
        {FormatW(L"%s", std::string("UTF-8 \xE4\xB8\xAD")), L"UTF-8 中"},  // narrow arguments are UTF-8
        {FormatW(L"%d|%d|%u", -5, 42u, 7), L"-5|42|7"},
        {FormatW(L"%04d-%02d-%02d", 2024, 3, 9), L"2024-03-09"},
        {FormatW(L"%x %X %02X %08X", 255, 255, 10, 0xBEEFu), L"ff FF 0A 0000BEEF"},
        {FormatW(L"%x", -1), L"ffffffff"},
        {FormatW(L"%ld %lld", LONG_MIN, LLONG_MAX), std::to_wstring(LONG_MIN) + L" " + std::to_wstring(LLONG_MAX)},
        {FormatW(L"%c%c", L'中', 'a'), L"中a"},
        {FormatW(L"[%5s|%-5s|%.2s]", L"ab", L"cd", L"efgh"), L"[   ab|cd   |ef]"},
        {FormatW(L"%.2f", 2.5), L"2.50"},
        {FormatW(L"%i %o %.1e %g %G", -3, 8, 1500.0, 0.5, 1e20), L"-3 10 1.5e+03 0.5 1E+20"},
        {FormatW(L"100%%"), L"100%"},
        {FormatW(L"%s", nullWide), L"(null)"},
        {FormatW(L"50%"), L"50%"},
        // Missing or unfitting arguments never read past what was given.
        {FormatW(L"%s and %s", L"one"), L"one and (?)"},
        {FormatW(L"%d", L"text"), L"(?)"},
        {FormatW(L"%s", 12), L"(?)"},
        {FormatW(L"%f|%x|%p", 3, 1.5, 7), L"(?)|(?)|(?)"},
        {FormatW(L"%n %s", L"x"), L"(?) (?)"},
    };
    // EXPECT_EQ rather than ASSERT_EQ, so every mismatching case is reported, not just the first.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, NarrowFormatsGiveUtf8) {
    // A wide argument in a narrow format comes out as UTF-8, the same as a narrow one.
    EXPECT_EQ(FormatA("%s=%s", L"名", std::string("v")), "\xE5\x90\x8D=v");
    EXPECT_EQ(FormatA("Error in %s: %d\n", "VerQueryValue", 1813), "Error in VerQueryValue: 1813\n");
    // "%3s" pads the one-character wide string with two spaces, although its UTF-8 form takes more
    // than three bytes.
    EXPECT_EQ(FormatA("%3s|%c", L"中", L'文'), "  \xE4\xB8\xAD|\xE6\x96\x87");  // width counts characters
}

TEST(FormatTest, FormatTextIsNeverInterpretedInArguments) {
    // Text given as an argument is copied, whatever it contains.
    EXPECT_EQ(FormatW(L"%s", L"%s %d %n"), L"%s %d %n");
}

}  // namespace
