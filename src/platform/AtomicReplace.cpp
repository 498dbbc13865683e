/*
 * Replaces a file by writing the new bytes to a temporary entry and renaming it over the target,
 * so readers see either the old file or the new one whole. Staging and committing are separate
 * steps. StageEntryAt and its wrappers leave a temporary that is fully written and synced, held by
 * a StagedFile. Its Commit renames the temporary into place and syncs the folder, and its Discard
 * unlinks it. StageReplaceFile first resolves a linked target and opens its folder.
 * StageReplaceFileIn may stage in another folder on the same file system, and StageKeepEntryAt
 * stages a second hard link to the current file in place of new bytes. Optional TempNotes
 * callbacks are told each temporary name before it is tried and whenever it turns out to be taken.
 */
#include "platform/AtomicReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/TempNames.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

// Example: "/etc/x" gives "/etc", "/x" gives "/", and "x" gives ".".
std::string FolderOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

ReplaceFailure Failed(const char* step, int error) { return ReplaceFailure{step, error}; }

// The notes and each of their callbacks are optional.
void NoteBefore(const TempNotes* notes, int dirFd, const std::string& name) {
    if (notes && notes->before) notes->before(dirFd, name);
}

void NoteTaken(const TempNotes* notes, int dirFd, const std::string& name) {
    if (notes && notes->taken) notes->taken(dirFd, name);
}

}  // namespace

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    // The current temporary is discarded first. The source's name is cleared so that only this
    // object ever unlinks the file.
    if (this != &other) {
        Discard();
        dir_ = std::move(other.dir_);
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        name_ = std::move(other.name_);
        other.temp_.clear();
    }
    return *this;
}

void StagedFile::Discard() {
    // Unlinks relative to the held folder descriptor, not by a path; a failure is ignored.
    if (!temp_.empty() && dir_) unlinkat(dir_.get(), temp_.c_str(), 0);
    temp_.clear();
}

ReplaceFailure StagedFile::Commit(const RenameAt& rename) {
    // After a commit or a discard there is no temporary left, so a second call answers EINVAL.
    if (temp_.empty()) return Failed("rename", EINVAL);
    // With a separate target folder the rename crosses folders, which works only on one file
    // system; StageReplaceFileIn checks that.
    const int to = target_ ? target_.get() : dir_.get();
    const int done = rename ? rename(dir_.get(), temp_.c_str(), to, name_.c_str())
                            : renameat(dir_.get(), temp_.c_str(), to, name_.c_str());
    if (done != 0) return Failed("rename", errno);
    temp_.clear();
    // Folder syncs make the renamed entry durable; their failures do not undo the rename and are
    // not reported.
    fsync(to);
    // The staging folder lost an entry, so it is synced as well.
    if (target_) fsync(dir_.get());
    return {};
}

ReplaceFailure ReplaceEntryAt(int dirFd, const std::string& name, std::string_view bytes, mode_t mode,
                              const struct stat* keepOwnerOf) {
    StagedFile staged;
    if (ReplaceFailure f = StageEntryAt(dirFd, name, bytes, mode, keepOwnerOf, staged)) return f;
    return staged.Commit();
}

ReplaceFailure StageEntryAt(int dirFd, const std::string& name, std::string_view bytes, mode_t mode,
                            const struct stat* keepOwnerOf, StagedFile& staged, const TempNotes* notes) {
    // Any temporary already held by `staged` is removed before a new one is made.
    staged.Discard();
    // The StagedFile keeps its own copy of the folder descriptor, which stays valid after the
    // caller closes theirs.
    UniqueFd ownDir(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!ownDir) return Failed("create temporary", errno);
    RemoveStaleTemps(dirFd, name);
    // Unnamed while written: a kill leaves nothing behind, not even the
    // first bytes of a key. Naming it afterwards goes through /proc; without
    // /proc the file is named from the start.
    UniqueFd fd(access("/proc/self/fd", X_OK) == 0 ? openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
                                                    : -1);
    // An invalid descriptor here, whether /proc is missing or O_TMPFILE is refused, leads to a
    // named temporary.
    const bool unnamed = static_cast<bool>(fd);
    std::string tempName;
    if (!unnamed) {
        tempName = TempPatternFor(name);
        // A name of our pattern that nobody holds: O_EXCL never opens what is
        // there already, and O_NOFOLLOW never a planted link.
        static std::atomic<unsigned> named{0};
        for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
            // The pattern's last six characters are replaced by "n" and the counter.
            const std::string candidate = tempName.substr(0, tempName.size() - 6) + "n" + std::to_string(++named);
            NoteBefore(notes, dirFd, candidate);
            fd.reset(openat(dirFd, candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd) {
                tempName = candidate;
            } else {
                const int error = errno;
                NoteTaken(notes, dirFd, candidate);
                // Only a taken name is retried, at most 100 times; any other error ends staging.
                if (error != EEXIST) return Failed("create temporary", error);
            }
        }
        if (!fd) return Failed("create temporary", EEXIST);
    }
    // Unlinks a named temporary on every early return. It starts empty for an unnamed file, which
    // vanishes on close by itself.
    struct Cleanup {
        int dirFd;
        std::string name;
        ~Cleanup() {
            if (!name.empty()) unlinkat(dirFd, name.c_str(), 0);
        }
    } cleanup{dirFd, tempName};

    // A chown failure matters only for root; other users fall back to changing just the group.
    if (keepOwnerOf && fchown(fd.get(), keepOwnerOf->st_uid, keepOwnerOf->st_gid) != 0) {
        // Only root may give a file away; anyone else keeps at least the group
        // when they belong to it, and otherwise writes the file as their own.
        if (geteuid() == 0) return Failed("chown", errno);
        (void)fchown(fd.get(), static_cast<uid_t>(-1), keepOwnerOf->st_gid);
    }
    // After chown, which may clear set-id bits.
    if (fchmod(fd.get(), mode) != 0) return Failed("chmod", errno);

    std::size_t done = 0;
    // Loops until every byte is written, resuming after short writes and interrupts.
    while (done < bytes.size()) {
        ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failed("write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is on disk before the file gets any name that a rename could make visible.
    if (fsync(fd.get()) != 0) return Failed("fsync", errno);
    if (unnamed) {
        // A name only for the instant between link and rename.
        std::string pattern = TempPatternFor(name);
        for (int attempt = 0; attempt < 100; ++attempt) {
            static std::atomic<unsigned> counter{0};
            std::string candidate = pattern.substr(0, pattern.size() - 6) + std::to_string(++counter);
            // Links the open file through its /proc entry; AT_SYMLINK_FOLLOW makes linkat link the
            // file that entry stands for.
            const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
            NoteBefore(notes, dirFd, candidate);
            if (linkat(AT_FDCWD, self.c_str(), dirFd, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                tempName = candidate;
                cleanup.name = candidate;
                break;
            }
            const int error = errno;
            NoteTaken(notes, dirFd, candidate);
            if (error != EEXIST) return Failed("link temporary", error);
        }
        // Still empty means all 100 names were taken.
        if (tempName.empty()) return Failed("link temporary", EEXIST);
    }
    // The descriptor is released first so it is closed only once; on a close error, cleanup still
    // unlinks the temporary.
    if (close(fd.release()) != 0) return Failed("close", errno);
    // From here the temporary belongs to `staged`, not to cleanup.
    cleanup.name.clear();
    staged.dir_ = std::move(ownDir);
    staged.temp_ = tempName;
    staged.name_ = name;
    return {};
}

ReplaceFailure StageKeepEntryAt(int dirFd, const std::string& name, StagedFile& staged, const TempNotes* notes) {
    staged.Discard();
    UniqueFd ownDir(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!ownDir) return Failed("keep original", errno);
    // A second name for the same file: nothing is copied, and a link is
    // linked itself (flags 0), never what it points to.
    const std::string pattern = TempPatternFor(name);
    // Committing this link later renames it back over `name`, restoring the file as it is now.
    for (int attempt = 0; attempt < 100; ++attempt) {
        static std::atomic<unsigned> counter{0};
        const std::string candidate = pattern.substr(0, pattern.size() - 6) + "k" + std::to_string(++counter);
        NoteBefore(notes, dirFd, candidate);
        if (linkat(dirFd, name.c_str(), dirFd, candidate.c_str(), 0) == 0) {
            staged.dir_ = std::move(ownDir);
            staged.temp_ = candidate;
            staged.name_ = name;
            return {};
        }
        const int error = errno;
        NoteTaken(notes, dirFd, candidate);
        if (error != EEXIST) return Failed("keep original", error);
    }
    return Failed("keep original", EEXIST);
}

ReplaceFailure AtomicReplaceFile(const std::string& path, std::string_view bytes, mode_t newFileMode,
                                 ReplaceMode how) {
    StagedFile staged;
    if (ReplaceFailure f = StageReplaceFile(path, bytes, newFileMode, how, staged)) return f;
    return staged.Commit();
}

ReplaceFailure StageReplaceFile(const std::string& givenPath, std::string_view bytes, mode_t newFileMode,
                                ReplaceMode how, StagedFile& staged, const TempNotes* notes) {
    // A target that is a symbolic link (a configuration file linked into
    // place) keeps its link: the file it points to is the one replaced.
    std::string path = givenPath;
    struct stat link {};
    // Only a link at the target itself is resolved. realpath follows the whole chain, and the
    // temporary goes beside the real file, so the rename leaves the link in place.
    if (lstat(givenPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::unique_ptr<char, decltype(&std::free)> real(realpath(givenPath.c_str(), nullptr), &std::free);
        if (!real) return Failed("resolve link", errno);
        path = real.get();
    }
    struct stat existing {};
    // A missing target means there is no mode or owner to keep.
    const bool exists = stat(path.c_str(), &existing) == 0;
    UniqueFd dir(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Failed("create temporary", errno);
    // The last path element; a path ending in '/' leaves it empty, which is refused as EISDIR.
    const std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (name.empty()) return Failed("create temporary", EISDIR);
    const bool keep = exists && how == ReplaceMode::KeepExisting;
    // Only the old file's permission and set-id bits are carried over.
    const mode_t mode = keep ? (existing.st_mode & 07777) : newFileMode;
    return StageEntryAt(dir.get(), name, bytes, mode, keep ? &existing : nullptr, staged, notes);
}

namespace {

// The target with a linked file resolved (a configuration file linked into
// place keeps its link), its folder opened, and its last path element.
ReplaceFailure OpenTarget(const std::string& givenPath, std::string& path, UniqueFd& dir, std::string& name) {
    path = givenPath;
    struct stat link {};
    if (lstat(givenPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::unique_ptr<char, decltype(&std::free)> real(realpath(givenPath.c_str(), nullptr), &std::free);
        if (!real) return Failed("resolve link", errno);
        path = real.get();
    }
    dir.reset(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Failed("create temporary", errno);
    name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (name.empty()) return Failed("create temporary", EISDIR);
    return {};
}

// The staging folder when it lies on the target folder's file system.
UniqueFd StagingOnSameDevice(const std::string& stagingDir, int targetDir) {
    // O_NOFOLLOW refuses a staging path that is itself a link. Any unusable folder, or one on
    // another device, gives an invalid descriptor.
    if (stagingDir.empty()) return {};
    UniqueFd staging(open(stagingDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat a {}, b {};
    if (!staging || fstat(staging.get(), &a) != 0 || fstat(targetDir, &b) != 0 || a.st_dev != b.st_dev) return {};
    return staging;
}

}  // namespace

ReplaceFailure StageReplaceFileIn(const std::string& stagingDir, const std::string& givenPath, std::string_view bytes,
                                  mode_t newFileMode, ReplaceMode how, StagedFile& staged, const TempNotes* notes) {
    std::string path, name;
    UniqueFd dir;
    if (ReplaceFailure f = OpenTarget(givenPath, path, dir, name)) return f;
    UniqueFd staging = StagingOnSameDevice(stagingDir, dir.get());
    // Without a usable staging folder, the temporary is staged beside the target.
    if (!staging) return StageReplaceFile(givenPath, bytes, newFileMode, how, staged, notes);
    struct stat existing {};
    // The mode and owner to keep come from the entry in the target folder, looked up there by
    // name.
    const bool keep = how == ReplaceMode::KeepExisting && fstatat(dir.get(), name.c_str(), &existing, 0) == 0;
    const mode_t mode = keep ? (existing.st_mode & 07777) : newFileMode;
    if (ReplaceFailure f = StageEntryAt(staging.get(), name, bytes, mode, keep ? &existing : nullptr, staged, notes))
        return f;
    // Commit then renames from the staging folder into this one and syncs both.
    staged.target_ = std::move(dir);
    return {};
}

}  // namespace platform
