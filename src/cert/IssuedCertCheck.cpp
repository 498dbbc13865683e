#include "cert/IssuedCertCheck.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/OpenSslFree.h"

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

bool CertificatePemNamesHost(std::string_view pem, const std::wstring& name) {
    const std::string host = WideToUtf8Lenient(name);
    if (host.empty() || pem.empty()) return false;
    std::unique_ptr<BIO, platform::OpenSslFree<BIO_free>> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return false;
    std::unique_ptr<X509, platform::OpenSslFree<X509_free>> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    return cert && X509_check_host(cert.get(), host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                   nullptr) == 1;
}
