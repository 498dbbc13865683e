#include <openssl/sha.h>

#include "cert/Pemvex.h"
#include "cert/PemvexInternal.h"
#include "platform/DigestHex.h"

bool CreatePkcs12(X509* cert, STACK_OF(X509)* caCerts, EVP_PKEY* key, const std::string& password,
                  const std::string& friendlyName, std::vector<unsigned char>& der)
{
    PemvexErrorScope errors;
    PemvexInitialize();
    // Both bags under AES-256-CBC with PBKDF2 (HMAC-SHA-256) and an HMAC-SHA-256
    // MAC: what OpenSSL 3 and current Java keystores read alike, and no legacy
    // RC2 or Triple-DES that the library's default provider no longer offers.
    Pkcs12Ptr p12(PKCS12_create(password.c_str(), friendlyName.empty() ? nullptr : friendlyName.c_str(), key,
                                cert, caCerts, NID_aes_256_cbc, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, -1, 0));
    if (!p12 || PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER,
                               EVP_sha256()) != 1) {
        return false;
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || i2d_PKCS12_bio(bio.get(), p12.get()) != 1) {
        return false;
    }
    std::string bytes = PemvexBioContents(bio.get());
    der.assign(bytes.begin(), bytes.end());
    return !der.empty();
}

std::string CertSha1Hex(const void* data, size_t length)
{
    return platform::Sha1Thumbprint(data, length);
}

std::string CertSha1Hex(const X509* cert)
{
    unsigned char digest[SHA_DIGEST_LENGTH] = {};
    unsigned int digestLength = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha1(), digest, &digestLength) != 1) {
        ERR_clear_error();
        return {};
    }
    return platform::HexLower(digest, digestLength);
}
