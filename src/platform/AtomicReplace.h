#pragma once
// Whole-file replacement that never leaves a half-written file behind: the
// bytes go to a temporary file in the same folder, are flushed to disk, and
// the temporary file is renamed over the target. A target that is a symbolic
// link stays one: the file it points to is replaced.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace platform {

enum class ReplaceMode {
    KeepExisting,  // an existing target keeps its owner and mode; a new file gets `mode`
    Exact,         // the file is ours with exactly `mode`, never readable under a looser one
};

// Told the exact name of a temporary file before it gets that name in the
// folder dirFd (so that a run killed before its rename can find and remove
// it later as its own), and told again when the name turned out to be
// another's (the file made then is not there).
struct TempNotes {
    std::function<void(int dirFd, const std::string& name)> before;
    std::function<void(int dirFd, const std::string& name)> taken;
};

// What went wrong: the step that failed ("write", "rename" ...) and its errno.
// A default value (no step) means the file was replaced.
struct ReplaceFailure {
    const char* step = nullptr;
    int error = 0;
    explicit operator bool() const { return step != nullptr; }
};

// The target is unchanged whenever a failure is returned. The temporary file
// has no name while it is written (or one of platform/TempNames.h where the
// file system cannot do that), so an interrupted write leaves nothing, or
// something the next write of the target removes.
ReplaceFailure AtomicReplaceFile(const std::string& path, std::string_view bytes, mode_t mode, ReplaceMode how);

// The same inside the open folder dirFd: the entry `name` (a file, or a
// symbolic link, which is itself replaced and never followed) becomes a new
// file holding bytes with `mode`, owned like keepOwnerOf when given (as far as
// this process may), else by this process.
ReplaceFailure ReplaceEntryAt(int dirFd, const std::string& name, std::string_view bytes, mode_t mode,
                              const struct stat* keepOwnerOf);

// A replacement written and flushed but not yet renamed into place: the
// temporary file sits named beside its target until Commit. Whatever is not
// committed is removed when the object goes, so no temporary outlives it.
class StagedFile {
public:
    // The rename, replaceable so that a test can make one fail.
    using RenameAt = std::function<int(int fromDir, const char* from, int toDir, const char* to)>;

    StagedFile() = default;
    StagedFile(StagedFile&&) noexcept = default;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() { Discard(); }

    explicit operator bool() const { return !temp_.empty(); }
    // Renames the temporary file over the target and makes that durable.
    ReplaceFailure Commit(const RenameAt& rename = {});
    // Removes the temporary file (nothing when committed or empty).
    void Discard();

private:
    friend ReplaceFailure StageEntryAt(int, const std::string&, std::string_view, mode_t, const struct stat*,
                                       StagedFile&, const TempNotes*);
    friend ReplaceFailure StageKeepEntryAt(int, const std::string&, StagedFile&, const TempNotes*);
    friend ReplaceFailure StageReplaceFileIn(const std::string&, const std::string&, std::string_view, mode_t,
                                             ReplaceMode, StagedFile&, const TempNotes*);
    UniqueFd dir_;     // where the temporary file sits
    UniqueFd target_;  // the target's folder when that is another one
    std::string temp_;
    std::string name_;
};

// The first half of ReplaceEntryAt: staged holds the flushed temporary file.
ReplaceFailure StageEntryAt(int dirFd, const std::string& name, std::string_view bytes, mode_t mode,
                            const struct stat* keepOwnerOf, StagedFile& staged, const TempNotes* notes = nullptr);

// The entry `name` of dirFd as it is now (a file, or a symbolic link, which is
// never followed), kept under a temporary name: Commit puts it back in place,
// the same file with its owner, mode and content. For taking back a
// replacement.
ReplaceFailure StageKeepEntryAt(int dirFd, const std::string& name, StagedFile& staged,
                                const TempNotes* notes = nullptr);

// The first half of AtomicReplaceFile, under the same rules.
ReplaceFailure StageReplaceFile(const std::string& path, std::string_view bytes, mode_t mode, ReplaceMode how,
                                StagedFile& staged, const TempNotes* notes = nullptr);

// The same with the temporary file in stagingDir, a folder on the target's
// file system that the program reading the target never reads: a kill
// between staging and rename leaves nothing where that program looks. When
// stagingDir is on another file system (no rename across), the temporary
// file goes beside its target as above.
ReplaceFailure StageReplaceFileIn(const std::string& stagingDir, const std::string& path, std::string_view bytes,
                                  mode_t mode, ReplaceMode how, StagedFile& staged, const TempNotes* notes = nullptr);

}  // namespace platform
