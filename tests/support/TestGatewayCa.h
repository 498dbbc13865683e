#pragma once
// The local test gateway's own certificate authority: a root and an issuing
// intermediate made in memory at start-up, thrown away with the object, and the
// checks the gateway applies to what clients send (keys, signatures, requests).
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace testsupport {

struct EvpPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A SubjectPublicKeyInfo PEM block; null when the text is not one.
PkeyPtr ParsePublicKeyPem(const std::string& pem);
// Standard Base64, line feeds allowed anywhere; false on any other character
// or bad padding.
bool DecodeBase64(const std::string& text, std::string& bytes);
// RSA PKCS#1 v1.5 over SHA-256 of data, signature given as Base64 text.
bool VerifySignature(EVP_PKEY* key, const std::string& data, const std::string& base64Signature);
// Parses a PKCS#10 PEM request and checks its self-signature; on success the
// request's public key is returned.
PkeyPtr VerifyCsrPem(const std::string& pem, std::string& error);
// Same key material (compares the public halves).
bool SameKey(EVP_PKEY* a, EVP_PKEY* b);

class TestGatewayCa {
public:
    TestGatewayCa();
    // A leaf certificate for the names (the first is the subject's common
    // name, all go into subjectAltName) over the given public key, PEM.
    // Validity runs from notBeforeSeconds to notAfterSeconds around now.
    // fromRoot: signed by the root itself, so no intermediate is needed.
    std::string Issue(const std::vector<std::string>& names, EVP_PKEY* publicKey, long notBeforeSeconds = -3600,
                      long notAfterSeconds = 90L * 86400, bool fromRoot = false);
    // The chain a client installs after the leaf: intermediate, then root.
    std::vector<std::string> ChainPems() const;
    std::string RootPem() const;

private:
    PkeyPtr rootKey_;
    X509Ptr root_;
    PkeyPtr issuerKey_;
    X509Ptr issuer_;
};

std::string X509ToPem(X509* cert);

}  // namespace testsupport
