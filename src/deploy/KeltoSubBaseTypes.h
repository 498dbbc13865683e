#pragma once
// Records shared by the text-configuration servers (Apache httpd, nginx): one
// site block found in a configuration text, and the map from a block's
// secondary names to its primary name.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct SiteNode {
    int32_t begin = 0;        // where the block starts in the searched text
    int32_t end = 0;          // just after the block's end
    std::wstring serverName;  // primary site name
    std::wstring documentRoot;
    int32_t port = 0;
    bool isHttps = false;
    std::wstring address;     // listen address given in the block, or empty
};

// Secondary site name -> primary name of the block that carries it, ordered by
// character codes.
using AliasMap = std::map<std::wstring, std::wstring>;

bool IsAliasIn(const AliasMap& aliases, const std::wstring& name);
// Appends every alias of `primary`, then sorts the list and drops adjacent repeats.
void AppendAliasesOf(const AliasMap& aliases, const std::wstring& primary,
                     std::vector<std::wstring>& out);
// The primary name for an alias; any other name unchanged.
std::wstring MapToPrimary(const AliasMap& aliases, const std::wstring& name);
