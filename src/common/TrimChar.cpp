#include "common/TrimChar.h"

void TrimChar(std::wstring& text, wchar_t ch) {
    const std::size_t last = text.find_last_not_of(ch);
    if (last == std::wstring::npos) {
        text.clear();
        return;
    }
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(ch));
}
