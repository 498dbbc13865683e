/*
 * Answers two questions about certificates in the platform's stores. The first is which
 * certificate in a named store has a given SHA-1 thumbprint, found by hashing each certificate's
 * encoded bytes and comparing the hexadecimal text with strcasecmp. The second is which DNS names
 * a certificate's subject-alternative-name extension carries, decoded with OpenSSL from the same
 * encoded bytes.
 */
#include "cert/CertStoreTool.h"

#include <strings.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "cert/CertStoreSha1.h"
#include "common/AnsiConv.h"
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/Utf8Conv.h"
#include "platform/DigestHex.h"

namespace {

using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslFree<GENERAL_NAMES_free>>;

}  // namespace

platform::CertContextPtr CCertStoreTool::FindCertByThumbprint(const std::wstring& storeName,
                                                               const std::wstring& thumbprint)
{
    std::unique_ptr<platform::CertStore> store = platform::CertStore::Open(WideToUtf8(storeName), true);
    if (!store) {
        FailUndefined(L"CCertStoreTool::FindCertByThumbprint", L"certificate store " + storeName + L" cannot be opened");
    }
    const std::string wanted = WideToAnsi(thumbprint);
    CCryptSha1 hasher;
    // The result is not checked. If acquiring fails, every Hash call returns false, each text is
    // empty and the method returns null.
    hasher.AcquireContext();
    for (platform::CertContextPtr& cert : store->Enumerate()) {
        std::vector<unsigned char> digest;
        // A certificate that cannot be hashed gives an empty text, which matches nothing.
        const std::string text = hasher.Hash(cert->encoded.data(), cert->encoded.size(), digest)
                                     ? platform::HexLower(digest.data(), digest.size())
                                     : std::string();
        if (!text.empty() && strcasecmp(wanted.c_str(), text.c_str()) == 0) {
            // Moving the matching element out of the enumerated list hands its ownership to the
            // caller.
            return std::move(cert);
        }
    }
    return nullptr;
}

void CCertStoreTool::GetSubjectAltNames(const platform::CertContext& cert, std::vector<std::wstring>& names)
{
    const unsigned char* bytes = cert.encoded.data();
    // d2i_X509 advances only the local copy of the pointer. A null result leaves altNames null and
    // ends in the throw below.
    X509Ptr x509(d2i_X509(nullptr, &bytes, static_cast<long>(cert.encoded.size())));
    int critical = 0;
    GeneralNamesPtr altNames(
        x509 ? static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509.get(), NID_subject_alt_name, &critical, nullptr))
             : nullptr);
    // Clears errors from either decode so that they do not stay in OpenSSL's queue.
    ERR_clear_error();
    if (!altNames) {
        FailUndefined(L"CCertStoreTool::GetSubjectAltNames", L"the certificate has no subjectAltName extension");
    }
    for (int i = 0; i < sk_GENERAL_NAME_num(altNames.get()); ++i) {
        int type = 0;
        const auto* dns = static_cast<const ASN1_IA5STRING*>(
            GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(altNames.get(), i), &type));
        if (type != GEN_DNS || dns == nullptr) {
            continue;
        }
        names.push_back(Utf8ToWideLenient(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                                           static_cast<size_t>(ASN1_STRING_length(dns)))));
    }
}
