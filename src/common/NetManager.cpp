#include "common/NetManager.h"

#include <algorithm>
#include <cwctype>
#include <vector>

#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/TrimChar.h"
#include "common/Utf8Conv.h"
#include "platform/Resolver.h"
#include "platform/TcpListeners.h"

namespace {

bool IsLabelChar(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-';
}

// A name that may be written into a server configuration or used in a path:
// dot-separated labels of 1 to 63 letters, digits and hyphens, no label
// starting or ending with a hyphen, at most 253 characters.
bool IsHostName(const std::wstring& name) {
    if (name.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = name.find(L'.', start);
        std::size_t end = dot == std::wstring::npos ? name.size() : dot;
        std::size_t length = end - start;
        if (length == 0 || length > 63) return false;
        if (name[start] == L'-' || name[end - 1] == L'-') return false;
        for (std::size_t i = start; i < end; ++i)
            if (!IsLabelChar(name[i])) return false;
        if (dot == std::wstring::npos) return true;
        start = dot + 1;
    }
}

std::vector<std::string> Resolve(const std::wstring& name) {
    if (name.empty()) return {};
    return platform::ResolveIpv4(WideToUtf8Lenient(name));
}

}  // namespace

bool CNetManager::GetListeningPortPid(unsigned int port, std::uint32_t& pid) {
    pid = 0;
    auto table = platform::ReadTcpListeners();
    if (!table) ThrowEx(TEXT_UNDEFINED);
    bool unseenOwner = false;
    for (const platform::TcpListener& row : *table) {
        if (row.port != port) continue;
        // A listener whose owner we may not look at (another user's process)
        // gives no id: discovery must not go on with process 0.
        const pid_t owner = platform::FindSocketOwner(row.inode);
        if (owner <= 0) {
            unseenOwner = true;
            continue;
        }
        pid = static_cast<std::uint32_t>(owner);
        return true;
    }
    if (unseenOwner) LogWarn("CNetManager::GetListeningPortPid, port %u listens, but its process cannot be seen", port);
    return false;
}

bool CNetManager::IsValidDomainName(std::wstring& domain) {
    domain = WithoutWhitespace(domain);
    if (domain.empty()) {
        domain = L"\"\"";
        return false;
    }
    if (domain.find(L'.') == std::wstring::npos) return false;
    if (domain.find_first_of(L"*~") != std::wstring::npos) return false;
    if (domain.size() < 3) return false;
    return IsHostName(domain);
}

bool CNetManager::IsValidSiteAddr(const std::wstring& domain) {
    std::wstring copy = domain;
    if (!IsValidDomainName(copy)) return false;
    return !Resolve(copy).empty();
}

bool CNetManager::IsSiteAddrHaveSameIP(const std::wstring& first, const std::wstring& second) {
    LogTrace("%s", std::string_view("CNetManager::IsSiteAddrHaveSameIP"));
    std::vector<std::string> a = Resolve(WithoutWhitespace(first));
    std::vector<std::string> b = Resolve(WithoutWhitespace(second));
    std::string textA = a.empty() ? std::string() : a.front();
    std::string textB = b.empty() ? std::string() : b.front();
    if (a.empty() || b.empty()) {
        LogError("CNetManager::IsSiteAddrHaveSameIP, null str: %s vs %s", textA, textB);
        return false;
    }
    // A name with several addresses shares its host with another name when
    // any of its addresses is the other's; which one the resolver happens to
    // list last decides nothing.
    for (const std::string& address : a)
        if (std::find(b.begin(), b.end(), address) != b.end()) return true;
    LogWarn("CNetManager::IsSiteAddrHaveSameIP, %s != %s", textA, textB);
    return false;
}

std::vector<std::string> CNetManager::GetSiteAddrIPs(const std::wstring& domain) {
    return Resolve(WithoutWhitespace(domain));
}

std::wstring CNetManager::GetSiteAddrIP(const std::wstring& domain) {
    LogTrace("%s", std::string_view("CNetManager::GetSiteAddrIP"));
    std::vector<std::string> addresses = Resolve(WithoutWhitespace(domain));
    return addresses.empty() ? std::wstring() : Utf8ToWideLenient(addresses.front());
}
