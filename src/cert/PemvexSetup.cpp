/*
 * Holds the process-wide OpenSSL helpers shared by the toolkit: library initialization, random
 * seeding, the pass-phrase callback, copying out memory-BIO contents, writing private keys and
 * generating RSA keys. PemvexGenerateRsaKey calls PemvexSeedRandom before each key is generated.
 */
#include "cert/Pemvex.h"
#include "cert/PemvexInternal.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

void PemvexInitialize()
{
    // Loads error strings, ciphers and digests; OPENSSL_init_crypto may be called repeatedly.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
}

void PemvexSeedRandom()
{
    // A seed file only adds to what the library draws from the system itself.
    char name[200] = {};
    // An empty name or a seed file that cannot be read falls through to the library's own seeding.
    if (RAND_file_name(name, sizeof(name)) != nullptr && name[0] != '\0' &&
        RAND_load_file(name, -1) > 0) {
        return;
    }
    // Its return value is not used; the call only lets the library check and seed its generator.
    RAND_status();
}

int PemvexPassPhraseCallback(char* buf, int size, int /*rwflag*/, void* userdata)
{
    // Never fall back to a terminal prompt: no pass phrase means no key.
    const auto* passPhrase = static_cast<const std::string*>(userdata);
    // size is the capacity of OpenSSL's buffer, so a 40-byte phrase offered a 32-byte buffer is
    // refused rather than cut short.
    if (passPhrase == nullptr || passPhrase->empty() || passPhrase->size() > static_cast<size_t>(size)) {
        return -1;
    }
    // No terminating NUL is written; OpenSSL uses the returned length.
    passPhrase->copy(buf, passPhrase->size());
    return static_cast<int>(passPhrase->size());
}

std::string PemvexBioContents(BIO* bio)
{
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the bytes are copied out before the BIO is
    // freed.
    long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) {
        return {};
    }
    return std::string(data, static_cast<size_t>(length));
}

bool PemvexWritePrivateKey(BIO* bio, EVP_PKEY* key, const std::string& passPhrase)
{
    if (passPhrase.empty()) {
        // Without a pass phrase the key is written in clear.
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    }
    // Encrypted PKCS#8 (PBES2) with Triple-DES, as the key files have always been written.
    return PEM_write_bio_PrivateKey(bio, key, EVP_des_ede3_cbc(),
                                    reinterpret_cast<const unsigned char*>(passPhrase.data()),
                                    static_cast<int>(passPhrase.size()), nullptr, nullptr) == 1;
}

EvpPkeyPtr PemvexGenerateRsaKey()
{
    PemvexSeedRandom();
    // Uses the default library context with no property query.
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1) {
        return nullptr;
    }
    // The set1 call takes its own copy, so the exponent is freed when this function returns.
    std::unique_ptr<BIGNUM, OpenSslFree<BN_free>> exponent(BN_new());
    if (!exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1) {
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        return nullptr;
    }
    return EvpPkeyPtr(key);
}
