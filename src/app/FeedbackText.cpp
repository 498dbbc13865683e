/*
 * Decides what the feedback form sends: each text is trimmed, and a field equal to its own trimmed
 * placeholder becomes empty. The description is checked against both the bug and the advice
 * placeholder, the contact against the email one.
 */
#include "app/FeedbackText.h"

namespace {

constexpr const wchar_t* kTrimmed = L" \r\n\t";

// The placeholder is trimmed as well, so one stored with surrounding blanks or line breaks still
// matches.
bool SameText(const std::wstring& text, const std::wstring& placeholder) {
    return text == TrimFeedbackText(placeholder);
}

}  // namespace

std::wstring TrimFeedbackText(std::wstring text) {
    const std::size_t first = text.find_first_not_of(kTrimmed);
    if (first == std::wstring::npos) return {};
    const std::size_t last = text.find_last_not_of(kTrimmed);
    // Example: L" ab\n" gives first 1 and last 2, so substr(1, 2) returns L"ab".
    return text.substr(first, last - first + 1);
}

bool IsDescriptionPlaceholder(const std::wstring& text, const FeedbackPlaceholders& placeholders) {
    const std::wstring trimmed = TrimFeedbackText(text);
    return SameText(trimmed, placeholders.bugDesc) || SameText(trimmed, placeholders.adviceDesc);
}

std::wstring DescriptionToSend(const std::wstring& text, const FeedbackPlaceholders& placeholders) {
    if (IsDescriptionPlaceholder(text, placeholders)) return {};
    return TrimFeedbackText(text);
}

std::wstring ContactToSend(const std::wstring& text, const FeedbackPlaceholders& placeholders) {
    std::wstring trimmed = TrimFeedbackText(text);
    return SameText(trimmed, placeholders.email) ? std::wstring() : trimmed;
}
