#pragma once
// A short fingerprint of a public key (SHA-256 of its SubjectPublicKeyInfo,
// hexadecimal), to tell whether a certificate belongs to a request's key.
#include <string>

#include <openssl/x509.h>

// Empty when the text is not a PEM certificate request.
std::string CsrKeyDigest(const std::string& csrPem);
// Empty when the certificate has no readable key.
std::string CertKeyDigest(X509* cert);
