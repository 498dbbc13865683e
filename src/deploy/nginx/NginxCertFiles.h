#pragma once
// Names and contents of the certificate files an nginx site reads.
#include <string>
#include <string_view>
#include <vector>

// base, else base(1), base(2), ...: the first name that no certificate line in
// use mentions with ".crt" or ".key".
std::wstring MakeUniqueCertNameFrom(const std::wstring& base,
                                    const std::vector<std::wstring>& certLinesInUse);

// The certificate followed by its chain, with a line feed between them when
// the certificate text does not end with one (nginx rejects "-----END
// CERTIFICATE----------BEGIN CERTIFICATE-----").
std::string JoinCertAndChain(std::string_view certPem, std::string_view chainPem);
