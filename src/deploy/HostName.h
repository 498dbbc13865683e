#pragma once
// Domain-name text as the configurators compare and use it.
#include <string>

// A name that may name files and enter server configurations: an acceptable
// domain name exactly as given (no white space to strip).
bool IsUsableDomainName(const std::wstring& name);
// ASCII letters lowered; host names compare without regard to case.
std::wstring LowerAscii(const std::wstring& text);
bool EqualsNoCase(const std::wstring& a, const std::wstring& b);
