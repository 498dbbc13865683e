#pragma once
// The list of domains a deployment asks for: the web server's sites merged
// with the ones the administrator typed, each stripped of white space,
// without duplicates (host names compare without regard to ASCII case), and
// without what can never be certified (localhost, 127.0.0.1, names that do not
// resolve).
#include <functional>
#include <string>
#include <vector>

#include "deploy/SiteInfo.h"

// The typed field split at every ","; parts are stripped of white space and
// empty ones dropped.
SiteAddrList SplitTypedSites(const std::wstring& text);

struct SiteListMerge {
    SiteAddrList sites;    // what is requested, in order
    SiteAddrList dropped;  // refused entries, as they were found
};

// Detected sites first; when there are typed sites they are appended and the
// whole list sorted. Names are normalised before the duplicates are removed,
// so " a.test" and "a.test" reach the gateway once.
SiteListMerge MergeSiteList(const SiteAddrList& detected, const SiteAddrList& typed,
                            const std::function<bool(const std::wstring&)>& isValidSiteAddr);
