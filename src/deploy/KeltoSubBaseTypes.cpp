/*
 * Lookups over the alias map: a membership test, mapping an alias to its primary, and collecting a
 * primary's aliases. Collecting scans every entry, since the map is keyed by alias.
 */
#include "deploy/KeltoSubBaseTypes.h"

#include <algorithm>

#include "common/SortUnique.h"

bool IsAliasIn(const AliasMap& aliases, const std::wstring& name) {
    return aliases.find(name) != aliases.end();
}

void AppendAliasesOf(const AliasMap& aliases, const std::wstring& primary,
                     std::vector<std::wstring>& out) {
    for (const auto& [alias, owner] : aliases) {
        if (owner == primary) out.push_back(alias);
    }
    // This also sorts whatever out held before the call.
    SortUnique(out);
}

std::wstring MapToPrimary(const AliasMap& aliases, const std::wstring& name) {
    auto it = aliases.find(name);
    return it == aliases.end() ? name : it->second;
}
