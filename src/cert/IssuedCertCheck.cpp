#include "cert/IssuedCertCheck.h"

#include <openssl/x509v3.h>

#include "common/Format.h"
#include "common/Utf8Conv.h"

std::wstring CheckIssuedCertificate(X509* cert, const std::vector<std::wstring>& names) {
    if (!cert) return L"the issued certificate cannot be read";
    // -1: the time lies before now; 1: after; 0: unreadable.
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) != -1) {
        return L"the issued certificate is not valid yet";
    }
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) != 1) {
        return L"the issued certificate has expired";
    }
    for (const std::wstring& name : names) {
        const std::string host = WideToUtf8Lenient(name);
        if (host.empty()) continue;
        if (X509_check_host(cert, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) != 1) {
            return FormatW(L"the issued certificate does not name %s", name);
        }
    }
    return {};
}
