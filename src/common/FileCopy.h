#pragma once
#include <string>

// Copies one regular file with its permission bits and times. The target is
// replaced atomically, so a failed copy leaves an existing target as it was.
// With followLink false a symbolic link at the source is refused rather than
// followed (tree copies must not leave their tree). True on success.
bool CopyRegularFile(const std::string& source, const std::string& target, bool followLink);
