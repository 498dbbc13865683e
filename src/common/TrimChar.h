#pragma once
#include <string>

// Removes every occurrence of ch at both ends of text.
void TrimChar(std::wstring& text, wchar_t ch);

// The text with every white-space character removed (the "\\s*" rule of host
// names typed or read from a configuration).
std::wstring WithoutWhitespace(const std::wstring& text);
