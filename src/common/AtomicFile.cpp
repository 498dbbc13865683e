#include "common/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/ExceptionEx.h"

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

[[noreturn]] void Fail(const char* what, const std::string& path, int error) {
    ThrowEx(L"%s failed for file %s: %s", what, path, std::strerror(error));
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void ReplaceFileAtomic(const std::string& path, std::string_view bytes, mode_t newFileMode) {
    struct stat existing {};
    const bool exists = stat(path.c_str(), &existing) == 0;
    std::string pattern = path + ".tmp.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    Fd fd(mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) Fail("create temporary", path, errno);
    const std::string temp(name.data());
    struct Cleanup {
        const std::string& temp;
        bool armed = true;
        ~Cleanup() {
            if (armed) unlink(temp.c_str());
        }
    } cleanup{temp};

    const mode_t mode = exists ? (existing.st_mode & 07777) : newFileMode;
    if (fchmod(fd.get(), mode) != 0) Fail("chmod", path, errno);
    if (exists && geteuid() == 0 && fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) Fail("chown", path, errno);

    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd.get()) != 0) Fail("fsync", path, errno);
    if (close(fd.release()) != 0) Fail("close", path, errno);
    if (rename(temp.c_str(), path.c_str()) != 0) Fail("rename", path, errno);
    cleanup.armed = false;

    // Make the rename itself durable.
    Fd dir(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
}
