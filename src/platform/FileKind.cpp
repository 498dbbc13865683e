/*
 * Both tests use stat, so a link is judged by its target, and a missing or unreadable path gives
 * false.
 */
#include "platform/FileKind.h"

#include <sys/stat.h>

namespace platform {

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
