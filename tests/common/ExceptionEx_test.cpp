#include "common/ExceptionEx.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/ProgramTexts.h"

namespace {

template <typename F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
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
    try {
        ThrowSucceed();
    } catch (const std::exception& e) {
        EXPECT_FALSE(IsFailed(e));
        EXPECT_TRUE(IsSucceed(e));
        EXPECT_EQ(GetExceptionText(e), TEXT_SUCCEED);
    }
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
    try {
        ThrowEx(L"证书 %s", L"失败");
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "\xD6\xA4\xCA\xE9 \xCA\xA7\xB0\xDC");  // code page 936
        EXPECT_EQ(GetExceptionText(e), L"证书 失败");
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
