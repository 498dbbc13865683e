/*
 * Digests are computed with OpenSSL and turned into lower-case hex text. Both public digests share
 * one helper that hashes first and then formats.
 */
#include "platform/DigestHex.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace platform {

std::string HexLower(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // The high nibble comes first, then the low one, so byte 0xA5 becomes "a5". A length of
        // zero gives an empty string.
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 0x0f]);
    }
    return hex;
}

namespace {

std::string DigestHex(const void* bytes, std::size_t length, const EVP_MD* type) {
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int digestLength = 0;
    if (EVP_Digest(bytes, length, digest, &digestLength, type, nullptr) != 1) {
        // The failure is taken off OpenSSL's error queue so that later unrelated calls do not
        // report it. The caller sees only the empty string.
        ERR_clear_error();
        return {};
    }
    return HexLower(digest, digestLength);
}

}  // namespace

std::string Sha1Thumbprint(const void* der, std::size_t length) { return DigestHex(der, length, EVP_sha1()); }

std::string Sha256Hex(const void* bytes, std::size_t length) { return DigestHex(bytes, length, EVP_sha256()); }

}  // namespace platform
