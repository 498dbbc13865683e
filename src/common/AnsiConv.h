#pragma once
// Conversions between wide text and narrow ANSI text of code page 936 (GBK).
// Used for exception messages; paths, URLs and message bodies are UTF-8 on
// this system and go through Utf8Conv.h instead.
#include <string>
#include <string_view>

// Stops at the first character the code page cannot represent (and at a NUL);
// the result is the text converted before it.
std::string WideToAnsi(std::wstring_view text);
// Stops at the first byte sequence that is not valid in the code page.
std::wstring AnsiToWide(std::string_view text);
// C-string forms; a null pointer gives an empty result.
std::string WideToAnsi(const wchar_t* text);
std::wstring AnsiToWide(const char* text);
