/*
 * Checks a detached CMS signature against a publisher certificate given as PEM, using OpenSSL.
 * VerifyPublisherSignature reads the certificate and the DER signature through memory BIOs. It
 * requires SignedData, detached content, exactly one signer, a SHA-256 digest and a signer
 * matching the certificate. Only then does CMS_verify compare the signature with the content. The
 * unique_ptr aliases free every OpenSSL object on each return, and Fail turns the newest queued
 * OpenSSL error into the why text.
 */
#include "platform/PackageSignature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "platform/OpenSslFree.h"

namespace platform {

namespace {

template <auto FreeFn>
using Free = OpenSslFree<FreeFn>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE_free>>;
// Frees only the stack: the certificate pushed into it stays owned by publisher.
struct StackFree {
    void operator()(STACK_OF(X509)* s) const { sk_X509_free(s); }  // certificates owned elsewhere
};
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

bool Fail(std::string* why, const char* text) {
    if (why) {
        *why = text;
        // Only the last queued error is appended; the queue is then cleared so a later check
        // starts without leftovers.
        if (unsigned long e = ERR_peek_last_error()) {
            char buffer[256];
            ERR_error_string_n(e, buffer, sizeof buffer);
            *why += ": ";
            *why += buffer;
        }
    }
    ERR_clear_error();
    return false;
}

BioPtr MemoryBio(std::string_view bytes) {
    // BIO_new_mem_buf takes an int length; a larger input yields a null BIO, which callers treat
    // as unreadable input or lack of memory.
    if (bytes.size() > INT_MAX) return BioPtr();
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

}  // namespace

bool VerifyPublisherSignature(std::string_view content, std::string_view signatureDer,
                              std::string_view publisherCertPem, std::string* why) {
    // Clears errors left by earlier OpenSSL calls so that Fail cannot report one of them.
    ERR_clear_error();
    BioPtr certBio = MemoryBio(publisherCertPem);
    X509Ptr publisher(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!publisher) return Fail(why, "the pinned publisher certificate is unreadable");

    BioPtr sigBio = MemoryBio(signatureDer);
    CmsPtr cms(sigBio ? d2i_CMS_bio(sigBio.get(), nullptr) : nullptr);
    if (!cms) return Fail(why, "the signature is no CMS structure");
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return Fail(why, "the signature is no SignedData");
    // CMS_is_detached returns 1 only when no content is embedded; the bytes to check arrive
    // separately as content.
    if (CMS_is_detached(cms.get()) != 1) return Fail(why, "the signature carries its own content");

    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (!signers || sk_CMS_SignerInfo_num(signers) != 1) return Fail(why, "the signature needs exactly one signer");
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    X509_ALGOR* digestAlg = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digestAlg, nullptr);
    const ASN1_OBJECT* digestObj = nullptr;
    if (digestAlg) X509_ALGOR_get0(&digestObj, nullptr, nullptr, digestAlg);
    if (!digestObj || OBJ_obj2nid(digestObj) != NID_sha256) return Fail(why, "the signature is not made with SHA-256");
    // The signer must be the pinned certificate itself, not merely one that
    // the message brings along with the same name.
    if (CMS_SignerInfo_cert_cmp(signer, publisher.get()) != 0) return Fail(why, "the signer is not the publisher");

    StackPtr certs(sk_X509_new_null());
    // The stack hands CMS_verify the pinned certificate; with CMS_NOINTERN below, certificates
    // carried inside the signature are not used.
    if (!certs || !sk_X509_push(certs.get(), publisher.get())) return Fail(why, "out of memory");
    StorePtr store(X509_STORE_new());
    BioPtr data = MemoryBio(content);
    if (!store || !data) return Fail(why, "out of memory");
    // The pinned certificate is the trust anchor, so no chain is built; the
    // signed bytes are compared as they are, without text canonicalisation.
    const unsigned int flags = CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY;
    if (CMS_verify(cms.get(), certs.get(), store.get(), data.get(), nullptr, flags) != 1)
        return Fail(why, "the signature does not match");
    ERR_clear_error();
    return true;
}

}  // namespace platform
