#pragma once
// Which names a TLS site may answer for with this run's certificate.
#include <string>
#include <string_view>

#include "deploy/SiteInfo.h"

// Whether the certificate of the run covers host name `name`: the first
// certificate of `certPem` names it as a TLS client checks it; while no
// certificate is in hand (empty PEM), the requested names are what it will
// name, compared without regard to ASCII letter case.
bool CertificateCovers(std::string_view certPem, const SiteAddrList& requested, const std::wstring& name);
