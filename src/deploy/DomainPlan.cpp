/*
 * Keeps a normalized list of requested domain names and caches, per name, whether it is usable and
 * which addresses it resolves to, so repeated checks within a plan do not repeat lookups.
 * Normalizing removes every whitespace character and lowercases ASCII; Addresses applies the same
 * to its key, so differently written forms share one cache entry. The validity check and the
 * address comparisons are all built on Addresses.
 */
#include "deploy/DomainPlan.h"

#include <algorithm>
#include <cwctype>

#include "common/NetManager.h"
#include "common/Utf8Conv.h"
#include "common/RunLog.h"
#include "common/TrimChar.h"
#include "deploy/HostName.h"

DomainPlan::Resolver DomainPlan::SystemResolver() {
    return [](const std::wstring& name) { return CNetManager::GetSiteAddrIPs(name); };
}

DomainPlan::DomainPlan(Resolver resolver) : resolve(std::move(resolver)) {}

SiteAddrList DomainPlan::Normalize(const SiteAddrList& names) {
    SiteAddrList out;
    for (const std::wstring& raw : names) {
        std::wstring name;
        for (wchar_t c : raw) {
            // Whitespace anywhere is removed, not just at the ends: {" A.Test", "a.test ", ""}
            // becomes {"a.test"}, the first occurrence keeping its place.
            if (!std::iswspace(static_cast<wint_t>(c))) name.push_back(c);
        }
        name = LowerAscii(name);
        if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
        out.push_back(name);
    }
    return out;
}

const SiteAddrList& DomainPlan::Plan(const SiteAddrList& names) {
    // Compared with the normalized list, so passing back what Plan returned skips the work and
    // keeps the cached checks.
    if (names == requested) return requested;
    requested = Normalize(names);
    // Checked here once; the step that needs a host name refuses the others.
    for (const std::wstring& name : requested) IsUsableName(name);
    return requested;
}

bool DomainPlan::IsUsableName(const std::wstring& name) const {
    const auto found = usable.find(name);
    if (found != usable.end()) return found->second;
    // Each name is checked once, and the result, true or false, is cached.
    return usable.emplace(name, IsUsableDomainName(name)).first->second;
}

const std::vector<std::string>& DomainPlan::Addresses(const std::wstring& name) const {
    const std::wstring key = LowerAscii(WithoutWhitespace(name));
    const auto found = addresses.find(key);
    if (found != addresses.end()) return found->second;
    // An empty key is never resolved, and an empty answer is cached like any other, so a name that
    // does not resolve is looked up and warned about once.
    std::vector<std::string> answer = key.empty() ? std::vector<std::string>{} : resolve(key);
    if (answer.empty()) LogWarnW(L"DomainPlan, %s does not resolve to an IPv4 address", key);
    return addresses.emplace(key, std::move(answer)).first->second;
}

bool DomainPlan::IsValidSiteAddr(const std::wstring& name) const {
    std::wstring copy = name;
    // The address lookup runs only when the domain-name check passes.
    return CNetManager::IsValidDomainName(copy) && !Addresses(copy).empty();
}

bool DomainPlan::HaveSameAddress(const std::wstring& first, const std::wstring& second) const {
    const std::vector<std::string>& a = Addresses(first);
    const std::vector<std::string>& b = Addresses(second);
    // A name with several addresses shares its host with another name when
    // any of its addresses is the other's.
    return std::any_of(a.begin(), a.end(),
                       [&](const std::string& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

bool DomainPlan::TwinSharesAddress(const std::wstring& name) const { return HaveSameAddress(name, WwwTwinOf(name)); }

std::wstring DomainPlan::AddressOf(const std::wstring& name) const {
    const std::vector<std::string>& a = Addresses(name);
    // Only the first resolved address is returned, or an empty string when there is none.
    return a.empty() ? std::wstring() : Utf8ToWideLenient(a.front());
}
