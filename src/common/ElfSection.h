#pragma once
#include <string_view>

// Finds the section called name in an ELF image (32 or 64 bits, either byte
// order) and gives its contents as a view into image. False when the image is
// no ELF file, is malformed, or has no such section with contents.
bool FindElfSection(std::string_view image, std::string_view name, std::string_view& contents);
