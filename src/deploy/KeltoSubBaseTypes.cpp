#include "deploy/KeltoSubBaseTypes.h"

#include <algorithm>

bool IsAliasIn(const AliasMap& aliases, const std::wstring& name) {
    return aliases.find(name) != aliases.end();
}

void AppendAliasesOf(const AliasMap& aliases, const std::wstring& primary,
                     std::vector<std::wstring>& out) {
    for (const auto& [alias, owner] : aliases) {
        if (owner == primary) out.push_back(alias);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

std::wstring MapToPrimary(const AliasMap& aliases, const std::wstring& name) {
    auto it = aliases.find(name);
    return it == aliases.end() ? name : it->second;
}
