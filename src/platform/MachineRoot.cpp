/*
 * Resolves machine-wide paths against a root read from VANTREO_ROOT on each call.
 */
#include "platform/MachineRoot.h"

#include <cstdlib>

namespace platform {

std::string MachineRoot() {
    const char* value = std::getenv("VANTREO_ROOT");
    std::string root = (value && *value) ? value : "/";
    if (root.back() != '/') root += '/';
    return root;
}

std::string MachinePath(std::string_view relative) {
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    return MachineRoot() + std::string(relative);
}

}  // namespace platform
