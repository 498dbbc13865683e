#include "common/AnsiConv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <locale.h>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(AnsiConvTest, ConvertsCodePage936BothWays) {
    struct Case {
        std::wstring wide;
        std::string ansi;
    } cases[] = {
        {L"", ""},
        {L"plain ASCII: /opt/x", "plain ASCII: /opt/x"},
        {L"中文", "\xD6\xD0\xCE\xC4"},
        {L"证书deploy成功", "\xD6\xA4\xCA\xE9" "deploy" "\xB3\xC9\xB9\xA6"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WideToAnsi(c.wide), c.ansi);
        EXPECT_EQ(AnsiToWide(c.ansi), c.wide);
    }
}

TEST(AnsiConvTest, StopsAtTheFirstUnconvertibleInput) {
    struct WideCase {
        std::wstring wide;
        std::string ansi;
    } wideCases[] = {
        {L"ab\U0001F600cd", "ab"},           // no such character in the code page
        {L"中\u0E01文", "\xD6\xD0"},          // Thai letter
        {std::wstring(L"ab\0cd", 5), "ab"},  // a NUL ends the text
    };
    for (const WideCase& c : wideCases) EXPECT_EQ(WideToAnsi(c.wide), c.ansi);

    struct AnsiCase {
        std::string ansi;
        std::wstring wide;
    } ansiCases[] = {
        {"ab\xFF\xFF" "cd", L"ab"},  // no valid lead byte
        {"ab\xD6", L"ab"},           // lead byte without its trail byte
        {std::string("ab\0cd", 5), L"ab"},
    };
    for (const AnsiCase& c : ansiCases) EXPECT_EQ(AnsiToWide(c.ansi), c.wide);
    EXPECT_EQ(WideToAnsi(static_cast<const wchar_t*>(nullptr)), "");
    EXPECT_EQ(AnsiToWide(static_cast<const char*>(nullptr)), L"");
}

// Conversions give the same result whatever the process locale is (set while
// no other thread runs: changing it under running threads is undefined) and
// whatever locale each converting thread has chosen for itself (uselocale,
// which is per thread), with many threads converting at once.
TEST(AnsiConvTest, ManyThreadsUnderAnyLocale) {
    const std::wstring wide = L"证书 certificate 部署 ";
    const std::string ansi = WideToAnsi(wide);
    ASSERT_EQ(ansi, "\xD6\xA4\xCA\xE9 certificate \xB2\xBF\xCA\xF0 ");
    const std::string before = std::setlocale(LC_ALL, nullptr);
    const char* names[] = {"C", "C.UTF-8", "POSIX"};
    for (const char* process : names) {
        ASSERT_NE(std::setlocale(LC_ALL, process), nullptr) << process;
        std::atomic<int> wrong{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < 8; ++t) {
            workers.emplace_back([&, t] {
                locale_t own = newlocale(LC_ALL_MASK, names[t % 3], static_cast<locale_t>(0));
                const locale_t previous = own ? uselocale(own) : static_cast<locale_t>(0);
                for (int i = 0; i < 1000; ++i) {
                    std::wstring text = wide + std::to_wstring(t * 10000 + i);
                    std::string narrow = WideToAnsi(text);
                    if (narrow != ansi + std::to_string(t * 10000 + i) || AnsiToWide(narrow) != text) ++wrong;
                }
                if (own) {
                    uselocale(previous);
                    freelocale(own);
                } else {
                    ++wrong;
                }
            });
        }
        for (auto& w : workers) w.join();
        EXPECT_EQ(wrong.load(), 0) << process;
        // A conversion leaves the process locale as it found it.
        const std::string now = std::setlocale(LC_ALL, nullptr);
        WideToAnsi(L"中文");
        AnsiToWide("\xD6\xD0");
        EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), now) << process;
    }
    std::setlocale(LC_ALL, before.c_str());
}

}  // namespace
