/*
 * Checks certificates the gateway issued, with OpenSSL. CheckIssuedCertificate tests a parsed
 * certificate's validity times, then its names, and returns a user text for the first problem. The
 * two PEM functions read only the first certificate of a PEM text from a memory BIO, one testing a
 * single host, the other listing its DNS names; each handle is freed through unique_ptr with
 * OpenSslFree.
 */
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
    // The first name that fails is reported; names converting to empty are skipped, so an empty
    // list passes on time alone.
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

std::vector<std::wstring> CertificatePemDnsNames(std::string_view pem) {
    std::vector<std::wstring> names;
    if (pem.empty()) return names;
    std::unique_ptr<BIO, platform::OpenSslFree<BIO_free>> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return names;
    std::unique_ptr<X509, platform::OpenSslFree<X509_free>> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) return names;
    std::unique_ptr<GENERAL_NAMES, platform::OpenSslFree<GENERAL_NAMES_free>> alt(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
    // alt is null when there is no subjectAltName extension, and the loop is then skipped; IP,
    // e-mail and other non-DNS entries are passed over.
    for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); ++i) {
        int type = 0;
        const auto* dns = static_cast<const ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(alt.get(), i), &type));
        if (type != GEN_DNS || !dns) continue;
        names.push_back(Utf8ToWideLenient(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                                           static_cast<std::size_t>(ASN1_STRING_length(dns)))));
    }
    if (!names.empty()) return names;
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
        const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        unsigned char* utf8 = nullptr;
        // The conversion allocates a UTF-8 copy freed below; a negative length means nothing was
        // allocated and that entry is skipped.
        const int length = ASN1_STRING_to_UTF8(&utf8, cn);
        if (length < 0) continue;
        names.push_back(Utf8ToWideLenient(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length))));
        OPENSSL_free(utf8);
    }
    return names;
}
