#include "platform/TrustedProgram.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

bool IsTrustedEntry(const std::string& path, bool isFile, uid_t runner, std::string* why) {
    if (path.empty() || path.front() != '/') return Fail(why, "not an absolute path: " + path);
    // Links are resolved first: what counts is where the bytes really are.
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return Fail(why, path + ": " + std::strerror(errno));
    std::string current(real);
    std::free(real);
    if (!isFile) {
        struct stat s {};
        if (stat(current.c_str(), &s) != 0) return Fail(why, current + ": " + std::strerror(errno));
        if (!S_ISDIR(s.st_mode)) return Fail(why, current + " is not a folder");
    }
    // A sticky folder such as /tmp may lie above the entry, never be it.
    for (bool entry = true;; entry = false) {
        struct stat s {};
        if (stat(current.c_str(), &s) != 0) return Fail(why, current + ": " + std::strerror(errno));
        if (isFile && !S_ISREG(s.st_mode)) return Fail(why, current + " is not a regular file");
        if (s.st_uid != 0 && s.st_uid != runner) return Fail(why, current + " belongs to another user");
        const bool stickyRootFolder = !entry && (s.st_mode & S_ISVTX) && s.st_uid == 0;
        if ((s.st_mode & (S_IWGRP | S_IWOTH)) && !stickyRootFolder)
            return Fail(why, current + " is writable by other users");
        if (current == "/") return true;
        const std::size_t slash = current.find_last_of('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
        isFile = false;
    }
}

}  // namespace

bool IsTrustedProgram(const std::string& path, uid_t runner, std::string* why) {
    return IsTrustedEntry(path, true, runner, why);
}

bool IsTrustedFolder(const std::string& path, uid_t runner, std::string* why) {
    return IsTrustedEntry(path, false, runner, why);
}

}  // namespace platform
