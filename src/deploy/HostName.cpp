#include "deploy/HostName.h"

namespace {
bool IsLabelChar(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-';
}
wchar_t LowerChar(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }
}  // namespace

bool IsHostName(const std::wstring& name) {
    if (name.empty() || name.size() > 253) return false;
    std::wstring::size_type start = 0;
    while (true) {
        std::wstring::size_type dot = name.find(L'.', start);
        std::wstring::size_type end = dot == std::wstring::npos ? name.size() : dot;
        std::wstring::size_type len = end - start;
        if (len == 0 || len > 63) return false;
        if (name[start] == L'-' || name[end - 1] == L'-') return false;
        for (std::wstring::size_type i = start; i < end; ++i) {
            if (!IsLabelChar(name[i])) return false;
        }
        if (dot == std::wstring::npos) return true;
        start = dot + 1;
    }
}

std::wstring LowerAscii(const std::wstring& text) {
    std::wstring out = text;
    for (wchar_t& c : out) c = LowerChar(c);
    return out;
}

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::wstring::size_type i = 0; i < a.size(); ++i) {
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    }
    return true;
}
