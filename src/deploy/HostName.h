#pragma once
// Host-name checks for text that ends up in file names and server
// configurations.
#include <string>

// True for a name of dot-separated labels of letters, digits and inner
// hyphens (1 to 63 characters each, 253 in all), with no trailing dot.
bool IsHostName(const std::wstring& name);
// ASCII letters lowered; host names compare without regard to case.
std::wstring LowerAscii(const std::wstring& text);
bool EqualsNoCase(const std::wstring& a, const std::wstring& b);
