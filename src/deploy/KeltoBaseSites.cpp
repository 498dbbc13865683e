// Site lists, domain selection and the domain-verification record.
#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/SortUnique.h"
#include "common/Utf8Conv.h"
#include "deploy/CertCoverage.h"
#include "deploy/HostName.h"
#include "deploy/KeltoBase.h"

namespace {

// Hash and equality over all five fields, through pointers into the list, so
// that the records are not copied while they are compared.
struct SitePtrHash {
    std::size_t operator()(const SiteInfo* s) const noexcept {
        std::size_t h = std::hash<std::wstring>{}(s->siteAddr);
        auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(std::hash<std::wstring>{}(s->siteDir));
        mix(std::hash<std::wstring>{}(s->siteIP));
        // Port and flag are folded into one value: port 443 over HTTPS gives 887 and over HTTP
        // gives 886, so the flag cannot match a neighbouring port.
        mix(static_cast<std::size_t>(s->sitePort) * 2 + (s->isHttps ? 1 : 0));
        return h;
    }
};

struct SitePtrEqual {
    bool operator()(const SiteInfo* a, const SiteInfo* b) const { return *a == *b; }
};

}  // namespace

// One pass with a hash set: a server with thousands of sites must not take
// quadratic time here.
void KeltoBase::RemoveDuplicateSites(SiteInfoList& sites) {
    // The set holds pointers into sites, so sites must not change size or move its records until
    // the set is cleared; seen.clear() runs before any record is moved out.
    std::unordered_set<const SiteInfo*, SitePtrHash, SitePtrEqual> seen;
    seen.reserve(sites.size());
    std::vector<std::size_t> keep;
    keep.reserve(sites.size());
    for (std::size_t i = 0; i < sites.size(); ++i) {
        // insert reports false for a record equal to one already seen, so the first of each kept
        // record wins and order is kept: [A, B, A, C] gives keep = {0, 1, 3}.
        if (seen.insert(&sites[i]).second) keep.push_back(i);
    }
    // With no duplicates the list is left as it is and nothing is moved.
    if (keep.size() == sites.size()) return;
    seen.clear();
    SiteInfoList kept;
    kept.reserve(keep.size());
    // keep is ascending, so the kept records stay in their original order; the moved-from records
    // are dropped by the swap.
    for (std::size_t i : keep) kept.push_back(std::move(sites[i]));
    sites.swap(kept);
}

std::wstring KeltoBase::ToggleWww(const std::wstring& name) { return WwwTwinOf(name); }

// Only siteAddr is compared, without case; port, folder and address play no part.
bool KeltoBase::IsDetectedSite(const std::wstring& addr) const {
    return std::any_of(run.detectedSites.begin(), run.detectedSites.end(),
                       [&](const SiteInfo& s) { return EqualsNoCase(s.siteAddr, addr); });
}

bool KeltoBase::IsDetectedSiteOrTwin(const std::wstring& addr) const {
    // True when addr is a detected site itself or ServedTwinOf reports its twin.
    return IsDetectedSite(addr) || !ServedTwinOf(addr).empty();
}

std::wstring KeltoBase::ServedTwinOf(const std::wstring& name, const SiteAddrList& added) const {
    const std::wstring twin = ToggleWww(name);
    const bool inAdded =
        std::any_of(added.begin(), added.end(), [&](const std::wstring& a) { return EqualsNoCase(a, twin); });
    // Reads as (detected or in added) ? twin : empty; an empty result means no twin is served, and
    // callers test for that.
    return IsDetectedSite(twin) || inAdded ? twin : std::wstring();
}

bool KeltoBase::IsTwinCertifiedWith(const std::wstring& name) {
    const std::wstring twin = ToggleWww(name);
    // A twin that one site serves beside name (an earlier deployment may
    // have put it there) is certified too, or that site's TLS block would
    // present a certificate that does not name it.
    const bool noOtherSite = !IsDetectedSite(twin) || AreNamesOfOneSite(name, twin);
    // All three must hold: the twin is not another site's name, the plan gives both names one
    // address, and input sites are supported.
    return noOtherSite && run.domainPlan.TwinSharesAddress(name) && IsSupportInputSite();
}

bool KeltoBase::TwinJoinsSiteOf(const std::wstring& name, std::string_view certPem) {
    const std::wstring twin = ToggleWww(name);
    // The twin joins only when it is not already a detected site and the issued certificate covers
    // it.
    return !IsDetectedSite(twin) && IsTwinCertifiedWith(name) && CertificateCovers(certPem, run.requestedDomains, twin);
}

// Also true when no requested domain is undetected, as all_of over an empty list is true.
bool KeltoBase::UndetectedAreTwinsOfSites() const {
    SiteAddrList undetected;
    CollectUndetectedDomains(undetected);
    return std::all_of(undetected.begin(), undetected.end(), [&](const std::wstring& domain) {
        const std::wstring twin = ToggleWww(domain);
        return IsDetectedSite(twin) && run.domainPlan.HaveSameAddress(domain, twin);
    });
}

// The first match in detection order is copied; found is untouched when false is returned.
bool KeltoBase::FindDetectedSite(const std::wstring& addr, SiteInfo& found) const {
    for (const SiteInfo& s : run.detectedSites) {
        if (EqualsNoCase(s.siteAddr, addr)) {
            found = s;
            return true;
        }
    }
    return false;
}

bool KeltoBase::FindSameAddrOtherSite(const SiteInfo& site, SiteInfo& found) const {
    for (const SiteInfo& s : run.detectedSites) {
        if (!EqualsNoCase(s.siteAddr, site.siteAddr)) continue;
        // Another port, folder, flag or bound address; the spelling of the
        // name alone does not make another site.
        if (s.siteDir != site.siteDir || s.sitePort != site.sitePort || s.isHttps != site.isHttps ||
            s.siteIP != site.siteIP) {
            found = s;
            return true;
        }
    }
    return false;
}

bool KeltoBase::AnyDomainNotDetected(const SiteAddrList& names) const {
    return std::any_of(names.begin(), names.end(), [&](const std::wstring& n) { return !IsDetectedSite(n); });
}

void KeltoBase::CollectUndetectedDomains(SiteAddrList& names) const {
    for (const std::wstring& d : run.requestedDomains) {
        if (!IsDetectedSite(d)) names.push_back(d);
    }
}

// False for zero or one site; true as soon as any folder differs from the first site's.
bool KeltoBase::HasSeveralSiteDirs() const {
    if (run.detectedSites.empty()) return false;
    const std::wstring& first = run.detectedSites.front().siteDir;
    return std::any_of(run.detectedSites.begin(), run.detectedSites.end(),
                       [&](const SiteInfo& s) { return s.siteDir != first; });
}

// ThrowSucceed ends the try, so every path leaves through the catch, and RethrowIfFailed decides
// what goes on to the caller.
void KeltoBase::CheckInputSite(const SiteAddrList& names) {
    try {
        run.inputSiteMode = AnyDomainNotDetected(names);
        if (run.inputSiteMode && !IsSupportInputSite()) ThrowEx(TEXT_MULTI_SITE_DIR);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoBase::RequireInputSitesSupported() {
    run.inputSiteMode = AnyDomainNotDetected(run.requestedDomains);
    // The same test as CheckInputSite, but the failure is thrown directly rather than through the
    // catch.
    if (run.inputSiteMode && !IsSupportInputSite()) ThrowEx(L"%s", TEXT_MULTI_SITE_DIR);
}

void KeltoBase::AddInputSite(const SiteInfo& site) { run.detectedSites.push_back(site); }

void KeltoBase::AddSiteServingName(const SiteInfo& site) { run.detectedSites.push_back(site); }

KeltoBase::InputSitesMark KeltoBase::MarkInputSites() const {
    return InputSitesMark{run.detectedSites.size(), run.inputSiteMode};
}

// Only shrinks: sites added after the mark are dropped, and a list already shorter than the mark
// is not grown back.
void KeltoBase::RollBackInputSites(const InputSitesMark& mark) {
    if (run.detectedSites.size() > mark.detected) run.detectedSites.resize(mark.detected);
    run.inputSiteMode = mark.inputSiteMode;
}

void KeltoBase::NoteCertFilesInUse(const SiteAddrList& files) {
    run.certLinesInUse.insert(run.certLinesInUse.end(), files.begin(), files.end());
    // Appended then sorted and made unique, so a file noted twice is listed once.
    SortUnique(run.certLinesInUse);
}

void KeltoBase::ConstructSelSiteInfo() {
    try {
        LogTraceW(L"KeltoBase::ConstructSelSiteInfo");
        run.selectedSites.clear();
        SiteAddrList extraNames;

        // Names are counted, twinned and matched only in their normal form, so
        // " a.com", "A.com" and "a.com" are one name and "WWW." is "www.".
        run.requestedDomains = run.domainPlan.Plan(run.requestedDomains);
        for (const std::wstring& d : run.requestedDomains) {
            // The name reaches file names and server configurations.
            if (!run.domainPlan.IsUsableName(d)) {
                LogErrorW(L"KeltoBase::ConstructSelSiteInfo, not a host name: %s", d);
                ThrowEx(TEXT_INVALID_DOMAIN);
            }
        }

        // Checked on the requested names alone, before any twin is added.
        if (AnyDomainNotDetected(run.requestedDomains) && !IsSupportInputSite()) ThrowEx(TEXT_INPUT_SITE_CONFLICT);

        for (const std::wstring& d : run.requestedDomains) {
            if (IsTwinCertifiedWith(d)) extraNames.push_back(ToggleWww(d));
        }

        const std::size_t n = run.requestedDomains.size();
        if (n > 2) ThrowEx(TEXT_TOO_MANY_DOMAINS);
        if (n == 2) {
            const std::wstring& first = run.requestedDomains[0];
            const std::wstring& second = run.requestedDomains[1];
            if (first != ToggleWww(second) || !run.domainPlan.HaveSameAddress(first, second)) {
                ThrowEx(TEXT_TOO_MANY_DOMAINS);
            }
        } else if (extraNames.size() + n <= 2) {
            run.requestedDomains.insert(run.requestedDomains.end(), extraNames.begin(), extraNames.end());
        }

        // Sorting also fixes the order in which selectedSites is built below.
        SortUnique(run.requestedDomains);

        // On IIS a site is never borrowed for another name by a shared address.
        const bool isIis = EqualsNoCase(run.webType, L"iis");
        for (const std::wstring& d : run.requestedDomains) {
            SiteInfo s;
            const std::wstring twin = ToggleWww(d);
            auto detected = std::find_if(run.detectedSites.begin(), run.detectedSites.end(), [&](const SiteInfo& x) {
                return EqualsNoCase(x.siteAddr, d) || EqualsNoCase(x.siteAddr, twin);
            });
            bool chosen = false;
            // A detected site serving the name or its twin comes first, the earliest in detection
            // order.
            if (detected != run.detectedSites.end()) {
                s = *detected;
                chosen = true;
            } else if (!isIis) {
                for (const SiteInfo& x : run.detectedSites) {
                    if (run.domainPlan.HaveSameAddress(d, x.siteAddr)) {
                        s = x;
                        chosen = true;
                        break;
                    }
                }
            }
            // Fallback to the main site; HTTP is preferred over HTTPS, and if neither port listens
            // on the name's address the main site's port and flag stay.
            if (!chosen) {
                s = run.mainSite;
                const std::wstring ip = run.domainPlan.AddressOf(d);
                auto listensHere = [&](const SiteAddrList& addrs) {
                    return std::any_of(addrs.begin(), addrs.end(), [&](const std::wstring& a) {
                        // An empty or "*" listen address counts as listening on every address.
                        return a.empty() || a == L"*" || a == ip;
                    });
                };
                if (listensHere(run.httpListenAddrs)) {
                    s.sitePort = run.httpPort;
                    s.isHttps = false;
                } else if (listensHere(run.httpsListenAddrs)) {
                    s.sitePort = run.httpsPort;
                    s.isHttps = true;
                }
            }
            // The requested name replaces the borrowed one, so a site found through its twin or
            // address still carries d.
            s.siteAddr = d;
            run.selectedSites.push_back(s);
        }
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

VerifySiteInfo KeltoBase::BuildVerifySite(const SiteInfo& site) {
    VerifySiteInfo v;
    v.isHttps = site.isHttps;
    v.port = site.sitePort;
    v.domain = site.siteAddr;
    v.verifyFileUrlPath = std::wstring(site.isHttps ? L"https://" : L"http://") + site.siteAddr + L":" +
                          std::to_wstring(site.sitePort) + L"/auth/" + L"auth.txt";

    // A site's own verify file replaces the local path; the URL stays as built above.
    if (!site.verifyFile.empty()) {
        v.verifyFileLocalPath = site.verifyFile;
        return v;
    }
    std::wstring folder = site.siteDir;
    // "/var/www" becomes "/var/www/auth/auth.txt"; an empty folder leaves the relative path
    // "auth/auth.txt".
    if (!folder.empty() && folder.back() != L'/') folder.push_back(L'/');
    folder += L"auth/";
    // The folders are made only as the file is written (deploy/VerifyFileRecord.h),
    // each noted as ours as it is made.
    v.verifyFileLocalPath = folder + L"auth.txt";
    return v;
}

KeltoBase::VerifyPlaces KeltoBase::PlanVerifyPlaces() const {
    VerifyPlaces places;
    const auto sameUrl = [](const SiteInfo& a, const SiteInfo& b) {
        return EqualsNoCase(a.siteAddr, b.siteAddr) && a.sitePort == b.sitePort && a.isHttps == b.isHttps;
    };
    // A site already in either list is skipped; otherwise it is fetched only when asked and no
    // fetched site has its name, port and scheme, else written only if it has a folder, else
    // dropped.
    const auto add = [&](const SiteInfo& s, bool fetch) {
        for (const SiteInfoList* list : {&places.fetched, &places.alsoWritten}) {
            if (std::find(list->begin(), list->end(), s) != list->end()) return;
        }
        const bool urlKnown = std::any_of(places.fetched.begin(), places.fetched.end(),
                                          [&](const SiteInfo& f) { return sameUrl(f, s); });
        if (fetch && !urlKnown) places.fetched.push_back(s);
        else if (!s.siteDir.empty()) places.alsoWritten.push_back(s);
    };
    const auto onWebPort = [this](const SiteInfo& d) {
        // A site counts only on the configured port for its scheme: HTTPS on 8443 with httpsPort
        // 443 is left out.
        return d.sitePort == (d.isHttps ? run.httpsPort : run.httpPort);
    };
    for (const SiteInfo& s : run.selectedSites) {
        add(s, true);
        SiteInfo other;
        // A site with the same name but another folder, port, flag or address is also fetched.
        if (FindSameAddrOtherSite(s, other)) add(other, true);
        for (const SiteInfo& d : run.detectedSites) {
            if (EqualsNoCase(d.siteAddr, s.siteAddr) && onWebPort(d)) add(d, true);
        }
    }
    // Second pass: detected twins that were not selected themselves are written but never fetched,
    // so their URL is not checked.
    for (const SiteInfo& s : run.selectedSites) {
        const std::wstring twin = ToggleWww(s.siteAddr);
        const bool requested = std::any_of(run.selectedSites.begin(), run.selectedSites.end(),
                                           [&](const SiteInfo& x) { return EqualsNoCase(x.siteAddr, twin); });
        if (requested) continue;
        for (const SiteInfo& d : run.detectedSites) {
            if (EqualsNoCase(d.siteAddr, twin) && onWebPort(d)) add(d, false);
        }
    }
    return places;
}
