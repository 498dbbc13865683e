#pragma once
// A SHA-1 hasher for certificate thumbprints, one digest per call.
#include <vector>

#include "cert/PemvexTypes.h"

class CCryptSha1 {
public:
    CCryptSha1() = default;
    CCryptSha1(const CCryptSha1&) = delete;
    CCryptSha1& operator=(const CCryptSha1&) = delete;

    // Gets the digest implementation; the hasher is ready when this succeeds.
    bool AcquireContext();
    bool IsReady() const { return ready_; }

    // The 20-byte SHA-1 of the data. False when not ready, when the data is
    // empty or when hashing fails; the output is then untouched unless the
    // hashing itself failed.
    bool Hash(const void* data, size_t length, std::vector<unsigned char>& digest);

private:
    std::unique_ptr<EVP_MD, OpenSslFree<EVP_MD_free>> provider_;
    EvpMdCtxPtr hash_;
    bool ready_ = false;
    // The hash object has delivered its value and must start afresh.
    bool used_ = false;
};
