/*
 * Checks the UTF-8 and wide-string conversions: each valid pair converts both ways unchanged,
 * malformed UTF-8 makes the strict Utf8ToWide throw a std::exception with one fixed message while
 * Utf8ToWideLenient puts U+FFFD into its output, and WideToUtf8 writes the UTF-8 form of U+FFFD
 * for values that are not Unicode scalar values.
 */
#include "common/Utf8Conv.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(Utf8ConvTest, ConvertsBothWays) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {"nginx.conf", L"nginx.conf"},
        {"\xC3\xA9", L"é"},
        {"\xE8\xAF\x81\xE4\xB9\xA6", L"证书"},
        {"\xF0\x9F\x98\x80", L"\U0001F600"},
        {"\xEF\xBF\xBF", L"\uFFFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
    }
    EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), L"ab");  // a C string ends at its NUL
    EXPECT_EQ(ToWideString(nullptr), L"");
    EXPECT_EQ(ToWideString(L"x"), L"x");
}

TEST(Utf8ConvTest, MalformedInputThrowsTheFixedText) {
    const char* bad[] = {
        "\x80",              // lone continuation byte
        "ab\xE4\xB8",        // cut sequence
        "\xC0\x80",          // overlong NUL
        "\xE0\x80\xAF",      // overlong slash
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xFF",
    };
    for (const char* b : bad) {
        try {
            Utf8ToWide(b);
            ADD_FAILURE() << "accepted malformed input";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Invalid UTF-8 sequence.");
        }
        EXPECT_NE(Utf8ToWideLenient(b).find(L'\uFFFD'), std::wstring::npos);
    }
}

TEST(Utf8ConvTest, NonCharactersBecomeReplacementCharacters) {
    // 0xD800 alone is half of a surrogate pair and has no UTF-8 encoding of its own.
    std::wstring lone(1, static_cast<wchar_t>(0xD800));
    EXPECT_EQ(WideToUtf8(L"a" + lone + L"b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
}

}  // namespace
