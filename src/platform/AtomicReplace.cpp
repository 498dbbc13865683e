#include "platform/AtomicReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {
namespace {

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

ReplaceFailure Failed(const char* step, int error) { return ReplaceFailure{step, error}; }

// Removes the temporary file unless the rename consumed it.
class TempName {
public:
    explicit TempName(std::string name) : name_(std::move(name)) {}
    ~TempName() {
        if (armed_) unlink(name_.c_str());
    }
    TempName(const TempName&) = delete;
    TempName& operator=(const TempName&) = delete;
    const std::string& Get() const { return name_; }
    void Disarm() { armed_ = false; }

private:
    std::string name_;
    bool armed_ = true;
};

}  // namespace

ReplaceFailure AtomicReplaceFile(const std::string& givenPath, std::string_view bytes, mode_t newFileMode,
                                 ReplaceMode how) {
    // A target that is a symbolic link (a configuration file linked into
    // place) keeps its link: the file it points to is the one replaced.
    std::string path = givenPath;
    struct stat link {};
    if (lstat(givenPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::unique_ptr<char, decltype(&std::free)> real(realpath(givenPath.c_str(), nullptr), &std::free);
        if (!real) return Failed("resolve link", errno);
        path = real.get();
    }
    struct stat existing {};
    const bool exists = stat(path.c_str(), &existing) == 0;
    std::string pattern = path + ".tmp.XXXXXX";
    UniqueFd fd(mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) return Failed("create temporary", errno);
    TempName temp(pattern);

    const mode_t mode = exists && how == ReplaceMode::KeepExisting ? (existing.st_mode & 07777) : newFileMode;
    if (exists && fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
        // Only root may give a file away; anyone else keeps at least the group
        // when they belong to it, and otherwise writes the file as their own.
        if (geteuid() == 0) return Failed("chown", errno);
        (void)fchown(fd.get(), static_cast<uid_t>(-1), existing.st_gid);
    }
    // After chown, which may clear set-id bits.
    if (fchmod(fd.get(), mode) != 0) return Failed("chmod", errno);

    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failed("write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd.get()) != 0) return Failed("fsync", errno);
    if (close(fd.release()) != 0) return Failed("close", errno);
    if (rename(temp.Get().c_str(), path.c_str()) != 0) return Failed("rename", errno);
    temp.Disarm();

    // Make the rename itself durable.
    UniqueFd dir(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) fsync(dir.get());
    return {};
}

}  // namespace platform
