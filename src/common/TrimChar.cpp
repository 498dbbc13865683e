/*
 * Trims a chosen character from both ends of a string in place, and builds a copy of a string with
 * all white space removed.
 */
#include "common/TrimChar.h"

#include <cwctype>

void TrimChar(std::wstring& text, wchar_t ch) {
    const std::size_t last = text.find_last_not_of(ch);
    // Text made only of ch, or empty text, has no such position and is cleared here.
    if (last == std::wstring::npos) {
        text.clear();
        return;
    }
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(ch));
}

std::wstring WithoutWhitespace(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text)
        if (!std::iswspace(static_cast<wint_t>(c))) out += c;
    return out;
}
