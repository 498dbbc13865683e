#include "common/AnsiConv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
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

// Conversions run in many threads at once while another thread keeps changing
// the process locale: every result stays right, and a conversion leaves the
// locale as it found it.
TEST(AnsiConvTest, ManyThreadsWhileTheLocaleChanges) {
    const std::wstring wide = L"证书 certificate 部署 ";
    const std::string ansi = WideToAnsi(wide);
    ASSERT_FALSE(ansi.empty());
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::string before = std::setlocale(LC_ALL, nullptr);
    std::thread changer([&] {
        const char* locales[] = {"C", "C.UTF-8", "POSIX"};
        for (int i = 0; !stop; ++i) std::setlocale(LC_ALL, locales[i % 3]);
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                std::wstring text = wide + std::to_wstring(t * 10000 + i);
                std::string narrow = WideToAnsi(text);
                if (narrow != ansi + std::to_string(t * 10000 + i) || AnsiToWide(narrow) != text) ++wrong;
            }
        });
    }
    for (auto& w : workers) w.join();
    stop = true;
    changer.join();
    EXPECT_EQ(wrong.load(), 0);

    std::setlocale(LC_ALL, before.c_str());
    WideToAnsi(L"中文");
    AnsiToWide("\xD6\xD0");
    EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), before);
}

}  // namespace
