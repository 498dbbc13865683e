#pragma once
// What the gateway issued must be usable for this deployment before anything
// is installed: it names every requested domain and is valid now.
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

// Empty when the certificate covers every name (subjectAltName, or the common
// name when it has none; wildcards as TLS clients match them) and the current
// time lies within its validity; otherwise why it does not, for the user.
std::wstring CheckIssuedCertificate(X509* cert, const std::vector<std::wstring>& names);

// Whether the first certificate of a PEM text names host, as a TLS client
// checks it; false when there is no readable certificate.
bool CertificatePemNamesHost(std::string_view pem, const std::wstring& name);

// The DNS names the first certificate of a PEM text is valid for as a TLS
// client reads it: its subjectAltName DNS entries, or the common name when
// it has none; empty when there is no readable certificate.
std::vector<std::wstring> CertificatePemDnsNames(std::string_view pem);
