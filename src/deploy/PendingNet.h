#pragma once
// Temporary: name resolution until the shared network checks land.
#include <string>

class CNetManager {
public:
    static bool IsSiteAddrHaveSameIP(const std::wstring& a, const std::wstring& b);
    static std::wstring GetSiteAddrIP(const std::wstring& name);
};
