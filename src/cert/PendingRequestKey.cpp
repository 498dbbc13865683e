/*
 * Saves and reloads the private key of a deferred request. Saving decodes the key with the
 * request's pass phrase, re-encodes it under the store pass phrase and writes it as a secret file.
 * Loading reverses this and returns the key only when its public-key digest matches the one in the
 * CSR. Both functions clear the OpenSSL error queue before returning.
 */
#include "cert/PendingRequestKey.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "cert/KeyDigest.h"
#include "cert/Pemvex.h"
#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/ProgramTexts.h"
#include "common/Utf8Conv.h"

namespace {

// PKCS#8 PEM, encrypted with the pass phrase when it is not empty.
std::string EncodeKey(EVP_PKEY* key, const std::string& passPhrase) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    // A null cipher makes PEM_write_bio_PKCS8PrivateKey write the key in clear.
    const EVP_CIPHER* cipher = passPhrase.empty() ? nullptr : EVP_des_ede3_cbc();
    const int ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, passPhrase.data(),
                                                 static_cast<int>(passPhrase.size()), nullptr, nullptr);
    if (ok != 1) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // An empty string is this helper's only failure signal.
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

void SavePendingRequestKey(const std::string& path, const std::string& keyPem, const std::string& keyPassPhrase,
                           const std::string& storePassPhrase) {
    Pemvex pemvex;
    EvpPkeyPtr key = pemvex.LoadKey(keyPem, keyPassPhrase);
    // A key that cannot be read and one that cannot be encoded both end as an empty string and
    // give the same failure.
    const std::string stored = key ? EncodeKey(key.get(), storePassPhrase) : std::string();
    ERR_clear_error();
    if (stored.empty()) FailUndefined(L"SavePendingRequestKey", L"the request key cannot be read or encoded for " + Utf8ToWideLenient(path));
    // Written with exactly mode 0600, even over an older file with a looser mode.
    ReplaceSecretFileAtomic(path, stored);
}

std::string LoadPendingRequestKey(const std::string& path, const std::string& csrPem,
                                  const std::string& keyPassPhrase, const std::string& storePassPhrase) {
    std::string stored;
    // A missing, unreadable or empty file is simply "no stored key", not an error.
    if (!ReadFileBytes(path, stored) || stored.empty()) return {};
    Pemvex pemvex;
    EvpPkeyPtr key = pemvex.LoadKey(stored, storePassPhrase);
    std::string result;
    // An empty digest never matches, so a CSR that cannot be read yields no key.
    const std::string wanted = CsrKeyDigest(csrPem);
    if (key && !wanted.empty() && PublicKeyDigest(key.get()) == wanted) result = EncodeKey(key.get(), keyPassPhrase);
    ERR_clear_error();
    return result;
}
