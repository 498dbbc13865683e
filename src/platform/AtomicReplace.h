#pragma once
// Whole-file replacement that never leaves a half-written file behind: the
// bytes go to a temporary file in the same folder, are flushed to disk, and
// the temporary file is renamed over the target. A target that is a symbolic
// link stays one: the file it points to is replaced.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {

enum class ReplaceMode {
    KeepExisting,  // an existing target keeps its owner and mode; a new file gets `mode`
    Exact,         // the file ends up with exactly `mode`, never readable under a looser one
};

// What went wrong: the step that failed ("write", "rename" ...) and its errno.
// A default value (no step) means the file was replaced.
struct ReplaceFailure {
    const char* step = nullptr;
    int error = 0;
    explicit operator bool() const { return step != nullptr; }
};

// The target is unchanged whenever a failure is returned.
ReplaceFailure AtomicReplaceFile(const std::string& path, std::string_view bytes, mode_t mode, ReplaceMode how);

}  // namespace platform
