/*
 * Turns bytes into lower-case hexadecimal text, high nibble first, and hashes with OpenSSL's
 * SHA256.
 */
#include "common/HexText.h"

#include <openssl/sha.h>

std::string HexLower(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // A byte 0x3a gives "3" then "a".
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 0x0f]);
    }
    return hex;
}

std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // The 32 digest bytes give 64 digits.
    return HexLower(digest, sizeof digest);
}
