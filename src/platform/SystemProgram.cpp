/*
 * Resolves a bare program name by probing four fixed system folders in order, returning the first
 * executable path found.
 */
#include "platform/SystemProgram.h"

#include <unistd.h>

namespace platform {

std::string FindSystemProgram(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return {};
    for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string path = std::string(folder) + std::string(name);
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

}  // namespace platform
