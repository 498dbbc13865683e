#pragma once
// Pieces shared by the toolkit's source files; not for callers.
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "cert/PemvexTypes.h"

// Lets the library seed itself; before every key generation.
void PemvexSeedRandom();
// A new RSA key of 2048 bits with public exponent 65537, or null.
EvpPkeyPtr PemvexGenerateRsaKey();
// pem_password_cb over a std::string; refuses an empty pass phrase.
int PemvexPassPhraseCallback(char* buf, int size, int rwflag, void* userdata);
// Bytes written so far to a memory BIO.
std::string PemvexBioContents(BIO* bio);
// PKCS#8 PEM, encrypted when the pass phrase is not empty.
bool PemvexWritePrivateKey(BIO* bio, EVP_PKEY* key, const std::string& passPhrase);

// Leaves the thread's OpenSSL error queue empty on the way out, so that the
// failed attempts of a lookup never surface in a later TLS call.
struct PemvexErrorScope {
    PemvexErrorScope() = default;
    PemvexErrorScope(const PemvexErrorScope&) = delete;
    PemvexErrorScope& operator=(const PemvexErrorScope&) = delete;
    ~PemvexErrorScope() { ERR_clear_error(); }
};
