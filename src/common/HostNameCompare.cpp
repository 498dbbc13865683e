/*
 * Compares and lowers text folding only ASCII A to Z, the same way for wide and narrow strings
 * through one template.
 */
#include "common/HostNameCompare.h"

namespace {

template <typename Char>
Char LowerChar(Char c) {
    return (c >= Char('A') && c <= Char('Z')) ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

template <typename Char>
bool Equal(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
    // Differing lengths mean unequal; folding never changes length, so "Example.COM" equals
    // "example.com" but "É" and "é" differ.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    }
    return true;
}

}  // namespace

std::wstring LowerAscii(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) c = LowerChar(c);
    return out;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) { return Equal(a, b); }
bool EqualsNoCase(std::string_view a, std::string_view b) { return Equal(a, b); }
