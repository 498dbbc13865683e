#pragma once
// Digests as text: lower-case hexadecimal, two digits per byte. The SHA-1
// thumbprint of a certificate's DER bytes in this form names the entries of
// the certificate store and is what store look-ups compare.
#include <cstddef>
#include <string>

namespace platform {

std::string HexLower(const unsigned char* bytes, std::size_t length);

// Empty when the digest cannot be computed.
std::string Sha1Thumbprint(const void* der, std::size_t length);
// The SHA-256 digest of the bytes; empty when it cannot be computed.
std::string Sha256Hex(const void* bytes, std::size_t length);

}  // namespace platform
