#pragma once
#include <string_view>

// Compares dotted versions part by part as integers (a part that is no number
// counts as 0): negative when a < b, 0 when equal, positive when a > b. A
// version with fewer parts is the smaller when the common parts are equal, so
// "1.2" < "1.2.0". An empty string has no parts.
int CompareVersion(std::wstring_view a, std::wstring_view b);
