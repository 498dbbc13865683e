#pragma once
// What the feedback form sends of what the user typed: texts are trimmed of
// blanks, line breaks and tabs, and a field still showing its placeholder
// counts as empty.
#include <string>

struct FeedbackPlaceholders {
    std::wstring bugDesc;     // description placeholder for a problem report
    std::wstring adviceDesc;  // description placeholder for a suggestion
    std::wstring email;       // contact placeholder
};

// Removes blanks, carriage returns, line feeds and tabs, in any mix, at both ends.
std::wstring TrimFeedbackText(std::wstring text);

bool IsDescriptionPlaceholder(const std::wstring& text, const FeedbackPlaceholders& placeholders);
// The description to send; empty when there is none (blank or a placeholder).
std::wstring DescriptionToSend(const std::wstring& text, const FeedbackPlaceholders& placeholders);
// The contact to send; empty when blank or still the placeholder.
std::wstring ContactToSend(const std::wstring& text, const FeedbackPlaceholders& placeholders);
