#pragma once
// Conversions between wide text (UTF-32 here) and UTF-8.
#include <string>
#include <string_view>

// Throws ExceptionEx "Invalid UTF-8 sequence." for malformed input; the input
// counts up to its first NUL, as for a C string.
std::wstring Utf8ToWide(std::string_view text);
// Characters that are no Unicode scalar value (surrogates, beyond U+10FFFF)
// become U+FFFD, as the platform's converter does without flags.
std::string WideToUtf8(std::wstring_view text);
// False, and `wide` untouched, when the text is not well-formed UTF-8; reads
// the whole text, NUL bytes included.
bool TryUtf8ToWide(std::string_view text, std::wstring& wide);
// The offset of the first byte that starts no well-formed UTF-8 sequence
// (a lead byte taken for a continuation, overlong forms, surrogates, values
// past U+10FFFF), or npos when the whole text is well-formed.
std::size_t FindMalformedUtf8(std::string_view text);
// A null pointer gives an empty string.
std::wstring ToWideString(const wchar_t* text);

// For text of unknown quality (log arguments, process output): malformed bytes
// become U+FFFD instead of failing.
std::wstring Utf8ToWideLenient(std::string_view text);
std::string WideToUtf8Lenient(std::wstring_view text);
