/*
 * Decides whether a host name stays covered when a site's certificate is replaced, asking each
 * host the site has or the current certificate names.
 */
#include "deploy/CertCoverage.h"

#include <algorithm>

#include "cert/IssuedCertCheck.h"
#include "common/HostNameCompare.h"

bool CertificateCovers(std::string_view certPem, const SiteAddrList& requested, const std::wstring& name) {
    if (!certPem.empty()) return CertificatePemNamesHost(certPem, name);
    // Without a certificate in hand, only exact requested names match; no wildcard rule applies to
    // this list.
    return std::any_of(requested.begin(), requested.end(), [&](const std::wstring& d) { return EqualsNoCase(d, name); });
}

std::wstring NameLosingCertificate(std::string_view currentPem, const std::vector<std::wstring>& siteNames,
                                   const std::function<bool(const std::wstring& host)>& serves,
                                   std::string_view newPem, const SiteAddrList& planned) {
    struct Asked {
        std::wstring host, shown;
    };
    std::vector<Asked> asked;
    for (const std::wstring& n : siteNames) asked.push_back({n, n});
    for (const std::wstring& n : CertificatePemDnsNames(currentPem)) {
        // A label no certificate of ours names: the new one covers it only
        // through the same wildcard.
        if (n.starts_with(L"*.")) asked.push_back({L"vantreo-wildcard-check" + n.substr(1), n});
        else asked.push_back({n, n});
    }
    for (const Asked& a : asked) {
        // A host the site does not serve, or the current certificate does not cover, has nothing
        // to lose.
        if (a.host.empty() || !serves(a.host) || !CertificatePemNamesHost(currentPem, a.host)) continue;
        // Reports the shown form, so a wildcard is named as "*.a.test", never as the host made to
        // test it.
        if (!CertificateCovers(newPem, planned, a.host)) return a.shown;
    }
    return {};
}
