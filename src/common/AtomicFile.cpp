/*
 * Throwing wrappers over the platform's whole-file replacement and its no-link tree write and
 * remove. Each failure becomes an ExceptionEx naming the failed step, the path and the system's
 * error text.
 */
#include "common/AtomicFile.h"

#include <cerrno>
#include <cstring>

#include "common/ExceptionEx.h"
#include "platform/AtomicReplace.h"
#include "platform/TreeFile.h"

namespace {

void Replace(const std::string& path, std::string_view bytes, mode_t mode, platform::ReplaceMode how) {
    // A ReplaceFailure tests true only when a step failed; step and error then name it.
    if (platform::ReplaceFailure failure = platform::AtomicReplaceFile(path, bytes, mode, how)) {
        ThrowEx(L"%s failed for file %s: %s", failure.step, path, std::strerror(failure.error));
    }
}

}  // namespace

void ReplaceFileAtomic(const std::string& path, std::string_view bytes, mode_t newFileMode) {
    // KeepExisting keeps the owner and mode of an existing target; newFileMode applies only to a
    // new file.
    Replace(path, bytes, newFileMode, platform::ReplaceMode::KeepExisting);
}

void ReplaceSecretFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
    // Exact forces the mode even over an existing file.
    Replace(path, bytes, mode, platform::ReplaceMode::Exact);
}

void WriteFileInTree(const std::string& path, int levels, std::string_view bytes, mode_t mode) {
    std::string base, relative;
    // Splits off the last `levels` path elements. An empty remainder is refused with EINVAL before
    // the file system is touched.
    platform::SplitBelow(path, levels, base, relative);
    if (relative.empty()) ThrowEx(L"%s failed for file %s: %s", "write", path, std::strerror(EINVAL));
    if (platform::ReplaceFailure failure = platform::WriteFileBelow(base, relative, bytes, mode)) {
        ThrowEx(L"%s failed for file %s: %s", failure.step, path, std::strerror(failure.error));
    }
}

void RemoveFileInTree(const std::string& path, int levels) {
    std::string base, relative;
    platform::SplitBelow(path, levels, base, relative);
    if (relative.empty()) ThrowEx(L"%s failed for file %s: %s", "remove", path, std::strerror(EINVAL));
    if (platform::ReplaceFailure failure = platform::RemoveFileBelow(base, relative)) {
        ThrowEx(L"%s failed for file %s: %s", failure.step, path, std::strerror(failure.error));
    }
}
