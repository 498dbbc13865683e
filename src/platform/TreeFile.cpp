/*
 * Writes, removes or opens entries below a base folder by walking the relative path one element at
 * a time with openat and O_NOFOLLOW, each step relative to the folder descriptor just opened.
 * Elements splits the path, OpenParent walks it and leaves the last folder's descriptor, and the
 * public calls act on the final element through that descriptor. SplitBelow cuts a path into such
 * a base and relative part.
 */
#include "platform/TreeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

namespace {

ReplaceFailure Failed(const char* step, int error) { return ReplaceFailure{step, error}; }

// Empty elements are dropped, so "a//b/" and "/a/b" both give {"a", "b"}, and an empty string
// gives none.
std::vector<std::string> Elements(const std::string& relative) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= relative.size()) {
        const std::size_t slash = relative.find('/', at);
        const std::size_t end = slash == std::string::npos ? relative.size() : slash;
        if (end > at) parts.push_back(relative.substr(at, end - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return parts;
}

// Opens the folder that holds the last element, element by element, making
// missing folders when folderMode is given.
ReplaceFailure OpenParent(const std::string& base, const std::vector<std::string>& parts, bool create,
                          mode_t folderMode, UniqueFd& dir) {
    // "." and ".." are refused in every element, the last one included, so the walk cannot climb
    // above base.
    if (parts.empty()) return Failed("open folder", EINVAL);
    for (const std::string& part : parts) {
        if (part == "." || part == "..") return Failed("open folder", EINVAL);
    }
    dir.reset(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Failed("open folder", errno);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        UniqueFd next(openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // EEXIST means the folder appeared meanwhile; the second openat still refuses a link found
        // there.
        if (!next && errno == ENOENT && create) {
            if (mkdirat(dir.get(), name, folderMode) != 0 && errno != EEXIST) return Failed("make folder", errno);
            next.reset(openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) {
            // ELOOP: a link; ENOTDIR: a file, or a link with O_DIRECTORY.
            struct stat st {};
            // Tells a link apart from a missing or unreadable folder, so "refuse link" with ELOOP
            // is reported only for an actual link.
            if (fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                return Failed("refuse link", ELOOP);
            }
            return Failed("open folder", errno);
        }
        dir = std::move(next);
    }
    return {};
}

}  // namespace

ReplaceFailure WriteFileBelow(const std::string& base, const std::string& relative, std::string_view bytes,
                              mode_t mode, mode_t folderMode) {
    const std::vector<std::string> parts = Elements(relative);
    UniqueFd dir;
    if (ReplaceFailure f = OpenParent(base, parts, true, folderMode, dir)) return f;
    // parts is non-empty here because OpenParent refuses an empty list.
    return ReplaceEntryAt(dir.get(), parts.back(), bytes, mode, nullptr);
}

ReplaceFailure RemoveFileBelow(const std::string& base, const std::string& relative) {
    const std::vector<std::string> parts = Elements(relative);
    UniqueFd dir;
    if (ReplaceFailure f = OpenParent(base, parts, false, 0, dir)) {
        // ENOENT from the walk means a folder on the way is missing, so the file cannot exist and
        // nothing is reported.
        return f.error == ENOENT ? ReplaceFailure{} : f;
    }
    if (unlinkat(dir.get(), parts.back().c_str(), 0) != 0 && errno != ENOENT) return Failed("remove", errno);
    return {};
}

ReplaceFailure OpenFolderBelow(const std::string& base, const std::string& relative, bool create, mode_t folderMode,
                               UniqueFd& folder, std::string& leaf) {
    const std::vector<std::string> parts = Elements(relative);
    if (ReplaceFailure f = OpenParent(base, parts, create, folderMode, folder)) return f;
    leaf = parts.back();
    return {};
}

// Trailing slashes are trimmed, but never a lone "/". Each level moves one element from base to
// the front of relative; ("/a", 1) gives "/" and "a", while ("a", 1) clears both.
void SplitBelow(const std::string& path, int levels, std::string& base, std::string& relative) {
    base = path;
    relative.clear();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    for (int i = 0; i < levels; ++i) {
        const std::size_t slash = base.find_last_of('/');
        if (slash == std::string::npos || base == "/") {
            base.clear();
            relative.clear();
            return;
        }
        relative = base.substr(slash + 1) + (relative.empty() ? "" : "/" + relative);
        base = slash == 0 ? "/" : base.substr(0, slash);
    }
}

}  // namespace platform
