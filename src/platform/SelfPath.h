#pragma once
// The running executable's own path, the counterpart of a module file name.
#include <string>

namespace platform {
// Absolute path of the running executable (UTF-8); empty when it cannot be read.
std::string SelfExecutablePath();
}  // namespace platform
