/*
 * Splits the administrator's comma-separated field and merges it with the detected sites. Every
 * name is stripped of white space, and the whole list is sorted only when something was typed. It
 * is then walked once: the first spelling of each name (ASCII case ignored) is either kept or
 * dropped, and later copies of it are skipped.
 */
#include "deploy/SiteListMerge.h"

#include <algorithm>

#include "common/HostNameCompare.h"
#include "common/TrimChar.h"

SiteAddrList SplitTypedSites(const std::wstring& text) {
    SiteAddrList parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(L',', start);
        // With no comma the length passed is npos, so substr takes the rest of the text. For
        // example, "a, ,b" gives "a" and "b", because the blank middle part is dropped.
        std::wstring part = WithoutWhitespace(text.substr(start, comma == std::wstring::npos ? comma : comma - start));
        if (!part.empty()) parts.push_back(std::move(part));
        if (comma == std::wstring::npos) break;
        start = comma + 1;
    }
    return parts;
}

SiteListMerge MergeSiteList(const SiteAddrList& detected, const SiteAddrList& typed,
                            const std::function<bool(const std::wstring&)>& isValidSiteAddr) {
    SiteAddrList all;
    for (const std::wstring& site : detected) all.push_back(WithoutWhitespace(site));
    for (const std::wstring& site : typed) all.push_back(WithoutWhitespace(site));
    if (!typed.empty()) std::sort(all.begin(), all.end());

    SiteListMerge result;
    for (const std::wstring& site : all) {
        if (site.empty()) continue;
        // A name that was already refused counts as seen too, so "LOCALHOST" after "localhost"
        // lands in dropped only once.
        const bool seen = std::any_of(result.sites.begin(), result.sites.end(),
                                      [&](const std::wstring& kept) { return EqualsNoCase(kept, site); }) ||
                          std::any_of(result.dropped.begin(), result.dropped.end(),
                                      [&](const std::wstring& gone) { return EqualsNoCase(gone, site); });
        if (seen) continue;
        if (EqualsNoCase(site, L"localhost") || EqualsNoCase(site, L"127.0.0.1") || !isValidSiteAddr(site))
            result.dropped.push_back(site);
        else
            result.sites.push_back(site);
    }
    return result;
}
