/*
 * A certificate request and a certificate both reduce to PublicKeyDigest, so the same key gives
 * the same 64-digit hexadecimal string in either; any failure gives empty.
 */
#include "cert/KeyDigest.h"

#include <openssl/pem.h>
#include <openssl/sha.h>

#include "cert/PemvexTypes.h"
#include "platform/DigestHex.h"

std::string PublicKeyDigest(EVP_PKEY* key) {
    if (!key) return {};
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    if (len <= 0) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(len), digest);
    OPENSSL_free(der);
    return platform::HexLower(digest, sizeof digest);
}

std::string CsrKeyDigest(const std::string& csrPem) {
    BioPtr bio(BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size())));
    if (!bio) return {};
    X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (!req) return {};
    // X509_REQ_get_pubkey returns a reference that EvpPkeyPtr releases, whereas X509_get0_pubkey
    // below lends one that must not be freed.
    EvpPkeyPtr key(X509_REQ_get_pubkey(req.get()));
    return PublicKeyDigest(key.get());
}

std::string CertKeyDigest(X509* cert) {
    return cert ? PublicKeyDigest(X509_get0_pubkey(cert)) : std::string();
}
