#include "common/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/ExceptionEx.h"
#include "common/UniqueFd.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& path, int error) {
    ThrowEx(L"%s failed for file %s: %s", what, path, std::strerror(error));
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A target that is a symbolic link (a configuration file linked into place)
// keeps its link: the file it points to is the one replaced.
std::string ResolveTarget(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    if (!real) Fail("resolve link", path, errno);
    return real.get();
}

void Replace(const std::string& givenPath, std::string_view bytes, mode_t newFileMode, bool keepMode) {
    const std::string path = ResolveTarget(givenPath);
    struct stat existing {};
    const bool exists = stat(path.c_str(), &existing) == 0;
    std::string pattern = path + ".tmp.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd.Valid()) Fail("create temporary", path, errno);
    const std::string temp(name.data());
    struct Cleanup {
        const std::string& temp;
        bool armed = true;
        ~Cleanup() {
            if (armed) unlink(temp.c_str());
        }
    } cleanup{temp};

    const mode_t mode = exists && keepMode ? (existing.st_mode & 07777) : newFileMode;
    if (exists && fchown(fd.Get(), existing.st_uid, existing.st_gid) != 0) {
        // Only root may give a file away; anyone else keeps at least the group
        // when they belong to it, and otherwise writes the file as their own.
        if (geteuid() == 0) Fail("chown", path, errno);
        (void)fchown(fd.Get(), static_cast<uid_t>(-1), existing.st_gid);
    }
    // After chown, which may clear set-id bits.
    if (fchmod(fd.Get(), mode) != 0) Fail("chmod", path, errno);

    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd.Get()) != 0) Fail("fsync", path, errno);
    if (close(fd.Release()) != 0) Fail("close", path, errno);
    if (rename(temp.c_str(), path.c_str()) != 0) Fail("rename", path, errno);
    cleanup.armed = false;

    // Make the rename itself durable.
    UniqueFd dir(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) fsync(dir.Get());
}

}  // namespace

void ReplaceFileAtomic(const std::string& path, std::string_view bytes, mode_t newFileMode) {
    Replace(path, bytes, newFileMode, true);
}

void ReplaceSecretFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
    Replace(path, bytes, mode, false);
}
