#pragma once
// Which names a TLS site may answer for with this run's certificate.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/SiteInfo.h"

// Whether the certificate of the run covers host name `name`: the first
// certificate of `certPem` names it as a TLS client checks it; while no
// certificate is in hand (empty PEM), the requested names are what it will
// name, compared without regard to ASCII letter case.
bool CertificateCovers(std::string_view certPem, const SiteAddrList& requested, const std::wstring& name);

// A TLS site whose certificate a run replaces loses nothing it serves under
// its current one: every host the site answers for (`serves`, patterns
// included) that `currentPem` covers must be covered by the new certificate
// (`newPem`, or the planned names while it is not in hand). The hosts asked
// are the site's literal names and each name of the current certificate,
// a wildcard one ("*.a.test") through a host one label below it. Returns the
// first name lost, as the current certificate gives it ("*.a.test") or the
// site names it; empty when none is.
std::wstring NameLosingCertificate(std::string_view currentPem, const std::vector<std::wstring>& siteNames,
                                   const std::function<bool(const std::wstring& host)>& serves,
                                   std::string_view newPem, const SiteAddrList& planned);
