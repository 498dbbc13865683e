/*
 * Writes secret files that a web server reads, and builds the rules for such files.
 * WriteServerSecretFile opens the folder that holds the file, below a base split off by
 * platform::SplitBelow. It then replaces the entry with mode 0600, owned by the server process's
 * user and group when that process can be found. The two rule makers fill TreeFileRule values for
 * other writers.
 */
#include "deploy/ServerFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/ExceptionEx.h"
#include "platform/TreeFile.h"

namespace {

// Throws with the step, the path and the system's text for the error.
[[noreturn]] void Fail(const char* step, const std::string& path, int error) {
    ThrowEx(L"%s failed for file %s: %s", step, path, std::strerror(error));
}

void OpenBelow(const std::string& path, int levels, platform::UniqueFd& folder, std::string& leaf) {
    std::string base, relative;
    platform::SplitBelow(path, levels, base, relative);
    // A path with nothing below the base names no file to write.
    if (relative.empty()) Fail("write", path, EINVAL);
    if (platform::ReplaceFailure f = platform::OpenFolderBelow(base, relative, true, 0755, folder, leaf)) {
        Fail(f.step, path, f.error);
    }
}

// The user and group the server's process runs as.
std::optional<struct stat> ServerOwner(pid_t serverPid) {
    struct stat owner {};
    // A /proc/<pid> folder belongs to the process's user and group. A pid of 0 or less, or a
    // process that is gone, gives nothing, and ReplaceEntryAt then gets no owner.
    if (serverPid > 0 && ::stat(("/proc/" + std::to_string(serverPid)).c_str(), &owner) == 0) return owner;
    return std::nullopt;
}

}  // namespace

void WriteServerSecretFile(const std::string& path, int levels, std::string_view bytes, pid_t serverPid) {
    platform::UniqueFd folder;
    std::string leaf;
    OpenBelow(path, levels, folder, leaf);
    const std::optional<struct stat> owner = ServerOwner(serverPid);
    if (platform::ReplaceFailure f = platform::ReplaceEntryAt(folder.get(), leaf, bytes, 0600, owner ? &*owner : nullptr)) {
        Fail(f.step, path, f.error);
    }
}

TreeFileRule ServerSecretRule(int levels, const std::optional<ServerReader>& reader) {
    TreeFileRule rule;
    rule.levels = levels;
    rule.mode = 0600;
    if (reader) {
        struct stat owner {};
        owner.st_uid = reader->uid;
        owner.st_gid = reader->gid;
        rule.owner = owner;
    }
    return rule;
}

TreeFileRule ConfigHoldingSecretRule(int levels, bool keepMode) {
    TreeFileRule rule;
    rule.levels = levels;
    // keepMode passes 07777, every permission bit; otherwise kConfigSecretMask is used.
    rule.mode = keepMode ? 07777 : kConfigSecretMask;
    rule.keepExisting = true;
    return rule;
}
