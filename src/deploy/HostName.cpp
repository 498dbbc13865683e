#include "deploy/HostName.h"

#include "common/NetManager.h"

namespace {
wchar_t LowerChar(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }
}  // namespace

bool IsUsableDomainName(const std::wstring& name) {
    std::wstring checked = name;
    return CNetManager::IsValidDomainName(checked) && checked == name;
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
