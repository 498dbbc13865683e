/*
 * Builds and classifies ExceptionEx errors: every throw passes through ThrowExText, and a message
 * equal to the converted succeed text marks a success rather than a failure.
 */
#include "common/ExceptionEx.h"

#include <cstring>

#include "common/AnsiConv.h"
#include "common/ProgramTexts.h"

namespace {
constexpr std::size_t kMaxMessageChars = 1023;
}

void ThrowExText(const std::wstring& text) {
    // The cut counts wide characters before conversion, so the narrow message can be longer in
    // bytes.
    std::wstring message = text.size() > kMaxMessageChars ? text.substr(0, kMaxMessageChars) : text;
    throw ExceptionEx(WideToAnsi(message));
}

void ThrowSucceed() { ThrowExText(TEXT_SUCCEED); }

void ThrowIfFalse(bool flag) {
    if (!flag) ThrowExText(TEXT_UNDEFINED);
}

bool IsSucceed(const std::exception& e) {
    static const std::string succeed = WideToAnsi(TEXT_SUCCEED);
    return std::strcmp(e.what(), succeed.c_str()) == 0;
}

bool IsFailed(const std::exception& e) { return !IsSucceed(e); }

void RethrowIfFailed(const std::exception& e) {
    if (IsFailed(e)) throw ExceptionEx(e);
}

// The same rule as the formatter's: a library's message may be UTF-8.
std::wstring GetExceptionText(const std::exception& e) { return NarrowToWide(e.what()); }
