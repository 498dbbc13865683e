/*
 * Names the temporary files written beside a target and removes those left by processes that are
 * gone. The writer's pid follows a fixed marker in each name, so TempWriterRuns and
 * RemoveStaleTemps read it back with strtol and probe it with kill(pid, 0).
 */
#include "platform/TempNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

constexpr const char* kMarker = ".vantreo-tmp.";

std::string Prefix(const std::string& name) { return "." + name + kMarker; }

}  // namespace

std::string TempPatternFor(const std::string& name) {
    return Prefix(name) + std::to_string(getpid()) + ".XXXXXX";
}

bool TempWriterRuns(const std::string& entryName) {
    const std::string::size_type marker = entryName.rfind(kMarker);
    if (marker == std::string::npos) return false;
    const long owner = std::strtol(entryName.c_str() + marker + std::char_traits<char>::length(kMarker), nullptr, 10);
    if (owner <= 0) return false;
    // EPERM means the process exists but cannot be signalled by us, so it still counts as running.
    return owner == getpid() || kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM;
}

void RemoveStaleTemps(int dirFd, const std::string& name) {
    // fdopendir takes over the descriptor it is given, so a duplicate is listed, and dirFd stays
    // open for fstatat and unlinkat below and for the caller.
    const int dup = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return;
    DIR* dir = fdopendir(dup);
    if (!dir) {
        close(dup);
        return;
    }
    rewinddir(dir);
    const std::string prefix = Prefix(name);
    std::vector<std::string> stale;
    while (dirent* entry = readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName.compare(0, prefix.size(), prefix) != 0) continue;
        const long owner = std::strtol(entryName.c_str() + prefix.size(), nullptr, 10);
        if (owner <= 0) continue;
        // Only ESRCH proves the owner gone; EPERM or any other error leaves the file in place.
        const bool gone = owner != getpid() && (kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH);
        // The name alone proves nothing: only a plain file of our own user,
        // with no other name, is taken for what a killed run of ours left.
        struct stat st {};
        const bool ours = fstatat(dirFd, entryName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                          st.st_uid == geteuid() && st.st_nlink == 1;
        if (gone && ours) stale.push_back(entryName);
    }
    closedir(dir);
    // Unlinking waits until the listing is closed, so entries are not removed while readdir walks
    // the folder.
    for (const std::string& entryName : stale) unlinkat(dirFd, entryName.c_str(), 0);
}

}  // namespace platform
