#pragma once
// Host names (and the protocol's fixed words) compare without regard to the
// case of ASCII letters only: whatever the locale, no other character is
// folded, so the answer never depends on where the program runs.
#include <string>
#include <string_view>

std::wstring LowerAscii(std::wstring_view text);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
bool EqualsNoCase(std::string_view a, std::string_view b);
