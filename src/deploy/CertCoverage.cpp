#include "deploy/CertCoverage.h"

#include <algorithm>

#include "cert/IssuedCertCheck.h"
#include "common/HostNameCompare.h"

bool CertificateCovers(std::string_view certPem, const SiteAddrList& requested, const std::wstring& name) {
    if (!certPem.empty()) return CertificatePemNamesHost(certPem, name);
    return std::any_of(requested.begin(), requested.end(), [&](const std::wstring& d) { return EqualsNoCase(d, name); });
}
