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

// Narrow text here is of two kinds: UTF-8 (paths, program output, library
// messages) and code page 936 (exception messages, as WideToAnsi makes them).
// Where both meet, in a narrow "%s" of the formatter and the log and in the
// text of a caught exception, it is read as UTF-8 when it is well-formed UTF-8
// and as code page 936 otherwise (bytes that are neither show as U+FFFD).
// Chinese text in code page 936 is almost
// never well-formed UTF-8, and UTF-8 text is the more common kind.
std::wstring NarrowToWide(std::string_view text);
