#include "common/ExceptionEx.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "common/AnsiConv.h"
#include "common/ProgramTexts.h"
#include "common/Utf8Conv.h"

namespace {

// The exception f throws, as the system's catch blocks see it; a failure of
// the test when f throws nothing.
template <typename F>
ExceptionEx Caught(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return ExceptionEx(e);
    }
    ADD_FAILURE() << "nothing was thrown";
    return ExceptionEx(std::string("(nothing was thrown)"));
}

template <typename F>
std::string MessageOf(F&& f) {
    return Caught(std::forward<F>(f)).what();
}

TEST(ExceptionExTest, SucceedConventionAndFailureTexts) {
    struct Case {
        const char* message;
        bool failed;
    } cases[] = {
        {"succeed", false},
        {"Succeed", true},  // letter case counts
        {"succeed ", true},
        {"", true},
        {"undefined", true},
    };
    for (const Case& c : cases) {
        ExceptionEx e{std::string(c.message)};
        EXPECT_EQ(IsFailed(e), c.failed) << c.message;
        EXPECT_EQ(IsSucceed(e), !c.failed) << c.message;
    }
    const ExceptionEx succeed = Caught([] { ThrowSucceed(); });
    EXPECT_FALSE(IsFailed(succeed));
    EXPECT_TRUE(IsSucceed(succeed));
    EXPECT_EQ(GetExceptionText(succeed), TEXT_SUCCEED);
    // A plain standard exception from a lower layer is a failure too.
    EXPECT_TRUE(IsFailed(std::runtime_error("x")));
}

TEST(ExceptionExTest, ThrowIfFalse) {
    EXPECT_NO_THROW(ThrowIfFalse(true));
    EXPECT_EQ(MessageOf([] { ThrowIfFalse(false); }), "undefined");
}

TEST(ExceptionExTest, ThrowExFormatsWideArgumentsIntoTheNarrowMessage) {
    std::wstring a = L"open failed";
    const wchar_t* b = L"/tmp/x y.conf";
    EXPECT_EQ(MessageOf([&] { ThrowEx(L"%s, file path: %s", a, b); }), "open failed, file path: /tmp/x y.conf");
    EXPECT_EQ(MessageOf([] { ThrowEx(L"code %d", -7); }), "code -7");
    // A format without arguments is taken as it is.
    EXPECT_EQ(MessageOf([] { ThrowEx(TEXT_INPUT_SITE_CONFLICT); }), "input site addr confilict.");
}

TEST(ExceptionExTest, MessageIsAnsiAndComesBackWide) {
    const ExceptionEx e = Caught([] { ThrowEx(L"证书 %s", L"失败"); });
    EXPECT_EQ(std::string(e.what()), "\xD6\xA4\xCA\xE9 \xCA\xA7\xB0\xDC");  // code page 936
    EXPECT_EQ(GetExceptionText(e), L"证书 失败");
}

// A caught message (code page 936 from ThrowEx, UTF-8 from a library) reaches
// a wrapping ThrowEx, a narrow log line and GetExceptionText as the same text.
TEST(ExceptionExTest, NarrowMessagesReadTheSameEverywhere) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        std::wstring text;  // what the message says
    } cases[] = {
        {"ASCII", [] { ThrowEx(L"disk full"); }, L"disk full"},
        {"Chinese", [] { ThrowEx(L"证书%s", L"安装失败"); }, L"证书安装失败"},
        {"UTF-8 of a library", [] { throw std::runtime_error("\xE6\x96\x87\xE4\xBB\xB6 /srv/caf\xC3\xA9"); },
         L"文件 /srv/café"},
        {"outside code page 936", [] { ThrowEx(L"a\u2603b"); }, L"a"},  // cut where the code page ends
        {"neither", [] { throw std::runtime_error("x\xFF\xFEy"); }, L"x\uFFFD\uFFFDy"},
    };
    for (const Case& c : cases) {
        const ExceptionEx e = Caught(c.thrower);
        EXPECT_EQ(GetExceptionText(e), c.text) << c.name;
        EXPECT_EQ(FormatW(L"%s", e.what()), c.text) << c.name;
        EXPECT_EQ(FormatA("op : %s", e.what()), "op : " + WideToUtf8(c.text)) << c.name;
        const ExceptionEx wrapped = Caught([&] { ThrowEx(L"wrap: %s", e.what()); });
        // A wrapped message is code page 936 again: what that lacks is cut.
        EXPECT_EQ(GetExceptionText(wrapped), AnsiToWide(WideToAnsi(L"wrap: " + c.text))) << c.name;
    }
}

TEST(ExceptionExTest, LongMessagesAreCutAt1023Characters) {
    std::wstring longText(5000, L'x');
    std::string message = MessageOf([&] { ThrowEx(L"%s", longText); });
    EXPECT_EQ(message, std::string(1023, 'x'));
}

TEST(ExceptionExTest, RethrowIfFailedKeepsTheMessage) {
    EXPECT_NO_THROW(RethrowIfFailed(ExceptionEx(std::string("succeed"))));
    for (const char* text : {"communication failed", "undefined", "SUCCEED"}) {
        std::string seen = MessageOf([&] {
            try {
                throw std::runtime_error(text);
            } catch (const std::exception& e) {
                RethrowIfFailed(e);
            }
        });
        EXPECT_EQ(seen, text);
    }
}

TEST(ExceptionExTest, CopiesOwnTheirMessage) {
    ExceptionEx copy{std::string()};
    {
        std::runtime_error original(std::string("port is not listening."));
        copy = ExceptionEx(original);
    }
    EXPECT_STREQ(copy.what(), "port is not listening.");
}

}  // namespace
