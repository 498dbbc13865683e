#pragma once
// Lower-case hexadecimal text of bytes (digests, thumbprints, fingerprints).
#include <cstddef>
#include <string>
#include <string_view>

std::string HexLower(const unsigned char* bytes, std::size_t length);

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);
