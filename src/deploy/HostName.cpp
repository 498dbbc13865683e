/*
 * Checks domain-name text: whether a name passes the domain check unchanged, its www twin, and
 * whether text is a dotted IPv4 address.
 */
#include "deploy/HostName.h"

#include "common/NetManager.h"

bool IsUsableDomainName(const std::wstring& name) {
    std::wstring checked = name;
    // The copy lets a name the check would alter count as unusable.
    return CNetManager::IsValidDomainName(checked) && checked == name;
}

std::wstring WwwTwinOf(const std::wstring& name) {
    if (name.rfind(L"www.", 0) == 0 || name.rfind(L"WWW.", 0) == 0) return name.substr(4);
    return L"www." + name;
}

bool IsIPv4Address(std::string_view text) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // "1.2.3" or "1.2.3.4.5" fails here; "1..2.3" fails earlier on its empty part.
    return parts == 4;
}
