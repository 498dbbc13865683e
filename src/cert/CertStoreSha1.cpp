/*
 * Computes SHA-1 digests through OpenSSL's EVP interface. AcquireContext fetches the SHA-1
 * implementation once. Each Hash call creates and initializes a context when there is none or the
 * last one has been finalized, feeds it the data and finalizes it into the digest.
 */
#include "cert/CertStoreSha1.h"

#include <openssl/err.h>

bool CCryptSha1::AcquireContext()
{
    // A null library context selects OpenSSL's default one. On failure the error queue is emptied
    // so that its entries do not linger for later OpenSSL calls.
    provider_.reset(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    ready_ = static_cast<bool>(provider_);
    if (!ready_) {
        ERR_clear_error();
    }
    return ready_;
}

bool CCryptSha1::Hash(const void* data, size_t length, std::vector<unsigned char>& digest)
{
    if (!ready_ || data == nullptr || length == 0) {
        return false;
    }
    digest.clear();
    // A finalized context takes no further data, so it is dropped and a new one is initialized
    // below.
    if (hash_ && used_) {
        hash_.reset();
    }
    if (!hash_) {
        hash_.reset(EVP_MD_CTX_new());
        if (!hash_ || EVP_DigestInit_ex(hash_.get(), provider_.get(), nullptr) != 1) {
            hash_.reset();
            ERR_clear_error();
            return false;
        }
        used_ = false;
    }
    if (EVP_DigestUpdate(hash_.get(), data, length) != 1) {
        ERR_clear_error();
        return false;
    }
    std::vector<unsigned char> value(EVP_MAX_MD_SIZE);
    unsigned int valueLength = 0;
    const bool ok = EVP_DigestFinal_ex(hash_.get(), value.data(), &valueLength) == 1;
    used_ = true;
    if (!ok) {
        ERR_clear_error();
        return false;
    }
    value.resize(valueLength);
    digest = std::move(value);
    return true;
}
