#pragma once
#include <string>

// Removes every occurrence of ch at both ends of text.
void TrimChar(std::wstring& text, wchar_t ch);
