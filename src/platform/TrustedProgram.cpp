/*
 * Checks that a program, a folder or a path below a top folder, and every folder above it up to
 * "/", is owned by root or an allowed user and is not writable by group or others. IsTrustedEntry
 * serves IsTrustedProgram and IsTrustedFolder. IsTrustedBelow also accepts paths that do not exist
 * yet: it checks their deepest existing part and may allow a service user as owner inside the top.
 * Each rejection puts a readable reason in why when it is non-null.
 */
#include "platform/TrustedProgram.h"

#include <sys/stat.h>
#include <unistd.h>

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
        // isFile is cleared after the first step, so only the entry itself must be a regular file.
        if (isFile && !S_ISREG(s.st_mode)) return Fail(why, current + " is not a regular file");
        if (s.st_uid != 0 && s.st_uid != runner) return Fail(why, current + " belongs to another user");
        const bool stickyRootFolder = !entry && (s.st_mode & S_ISVTX) && s.st_uid == 0;
        if ((s.st_mode & (S_IWGRP | S_IWOTH)) && !stickyRootFolder)
            return Fail(why, current + " is writable by other users");
        if (current == "/") return true;
        const std::size_t slash = current.find_last_of('/');
        // current comes from realpath, so it is absolute and free of links, "." and "..", and
        // climbing by text is exact: "/usr/bin/x" goes to "/usr/bin", then "/usr", then "/".
        current = slash == 0 ? "/" : current.substr(0, slash);
        isFile = false;
    }
}

std::string RealPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string out(real);
    std::free(real);
    return out;
}

// Whole elements are compared: "/srv/site/x" is below "/srv/site" but "/srv/site2" is not, and
// every path is below "/".
bool AtOrBelow(const std::string& path, const std::string& top) {
    if (top == "/") return true;
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

bool IsTrustedBelow(const std::string& top, const std::string& path, TrustUse use, uid_t serviceUser,
                    std::string* why) {
    if (top.empty() || top.front() != '/') return Fail(why, "not an absolute path: " + top);
    if (path.empty() || path.front() != '/') return Fail(why, "not an absolute path: " + path);
    // "." and ".." are refused by their text before any lookup, because the climb below works on
    // strings; empty elements from doubled slashes pass.
    for (std::size_t b = 1; b < path.size();) {
        std::size_t e = path.find('/', b);
        if (e == std::string::npos) e = path.size();
        const std::string part = path.substr(b, e - b);
        if (part == "." || part == "..") return Fail(why, path + " names \".\" or \"..\"");
        b = e + 1;
    }
    const std::string realTop = RealPath(top);
    if (realTop.empty()) return Fail(why, top + ": " + std::strerror(errno));
    // The deepest element that exists; what is missing below it we make ourselves.
    std::string existing = path;
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    struct stat ls {};
    // Drops elements until lstat finds something, and "/" always exists. ENOTDIR means a file
    // stands where a folder was expected, so the search goes on above it.
    while (::lstat(existing.c_str(), &ls) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return Fail(why, existing + ": " + std::strerror(errno));
        existing = ParentOf(existing);
    }
    std::string current = RealPath(existing);
    if (current.empty()) return Fail(why, existing + ": " + std::strerror(errno));
    // The resolved existing part must lie at or below the resolved top, so a link along the path
    // cannot lead out of it.
    if (!AtOrBelow(current, realTop)) return Fail(why, existing + " leads to " + current + ", outside " + realTop);
    const uid_t self = ::geteuid();
    for (bool entry = true;; entry = false) {
        struct stat s {};
        if (stat(current.c_str(), &s) != 0) return Fail(why, current + ": " + std::strerror(errno));
        if (!entry && !S_ISDIR(s.st_mode)) return Fail(why, current + " is not a folder");
        if (entry && !S_ISDIR(s.st_mode) && !S_ISREG(s.st_mode)) return Fail(why, current + " is not a regular file");
        // Inside the top, a step may also be owned by the service user for ServiceData, and no
        // writable step passes; above the top, a writable folder passes only when it is sticky and
        // owned by root.
        const bool inside = AtOrBelow(current, realTop);
        const bool ownerOk = s.st_uid == 0 || s.st_uid == self ||
                             (use == TrustUse::ServiceData && inside && s.st_uid == serviceUser);
        if (!ownerOk) return Fail(why, current + " belongs to another user");
        const bool stickyRootAbove = !inside && (s.st_mode & S_ISVTX) && s.st_uid == 0;
        if ((s.st_mode & (S_IWGRP | S_IWOTH)) && !stickyRootAbove)
            return Fail(why, current + " is writable by other users");
        if (current == "/") return true;
        current = ParentOf(current);
    }
}

bool IsTrustedProgram(const std::string& path, uid_t runner, std::string* why) {
    return IsTrustedEntry(path, true, runner, why);
}

bool IsTrustedFolder(const std::string& path, uid_t runner, std::string* why) {
    return IsTrustedEntry(path, false, runner, why);
}

}  // namespace platform
