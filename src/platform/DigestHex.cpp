#include "platform/DigestHex.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace platform {

std::string HexLower(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 0x0f]);
    }
    return hex;
}

std::string Sha1Thumbprint(const void* der, std::size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int digestLength = 0;
    if (EVP_Digest(der, length, digest, &digestLength, EVP_sha1(), nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    return HexLower(digest, digestLength);
}

}  // namespace platform
