#pragma once
// The one exception type of the system and the "succeed" convention around it.
#include <exception>
#include <string>

#include "common/Format.h"

class ExceptionEx : public std::exception {
public:
    // The message is narrow ANSI text (code page 936), as WideToAnsi makes it.
    explicit ExceptionEx(std::string message) : message_(std::move(message)) {}
    // Takes over the message of any standard exception.
    ExceptionEx(const std::exception& other) : message_(other.what()) {}
    ExceptionEx(const ExceptionEx& other) = default;
    ExceptionEx& operator=(const ExceptionEx& other) = default;
    ~ExceptionEx() override = default;

    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Formats (at most 1023 wide characters), converts with WideToAnsi and throws.
[[noreturn]] void ThrowExText(const std::wstring& text);

template <typename... Args>
[[noreturn]] void ThrowEx(const wchar_t* format, const Args&... args) {
    ThrowExText(FormatW(format, args...));
}

[[noreturn]] void ThrowSucceed();
void ThrowIfFalse(bool flag);
bool IsFailed(const std::exception& e);
bool IsSucceed(const std::exception& e);
// Throws a copy carrying the same message when e is a failure; returns otherwise.
void RethrowIfFailed(const std::exception& e);
std::wstring GetExceptionText(const std::exception& e);
