#include "platform/ControlGroupRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/MachineRoot.h"
#include "platform/PrivateTree.h"

namespace platform {
namespace {

constexpr const char* kForm = "control-group 1\n";
// A group's name is a path below the mount; more than this is no record of ours.
constexpr std::size_t kMaxRecord = 8192;

struct Recorded {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
};

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// One record a group: named by the group's identity, which no two groups
// share while they exist.
std::string RecordName(dev_t dev, ino_t ino) {
    return std::to_string(static_cast<unsigned long long>(dev)) + "-" +
           std::to_string(static_cast<unsigned long long>(ino));
}

std::string RecordText(const Recorded& r) {
    return kForm + std::to_string(static_cast<unsigned long long>(r.dev)) + "\n" +
           std::to_string(static_cast<unsigned long long>(r.ino)) + "\n" + r.name;
}

bool ParseNumber(const std::string& text, unsigned long long& value) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

std::optional<Recorded> ParseRecord(const std::string& text) {
    if (!text.starts_with(kForm)) return std::nullopt;
    const std::size_t devEnd = text.find('\n', std::strlen(kForm));
    if (devEnd == std::string::npos) return std::nullopt;
    const std::size_t inoEnd = text.find('\n', devEnd + 1);
    if (inoEnd == std::string::npos) return std::nullopt;
    unsigned long long dev = 0, ino = 0;
    if (!ParseNumber(text.substr(std::strlen(kForm), devEnd - std::strlen(kForm)), dev) ||
        !ParseNumber(text.substr(devEnd + 1, inoEnd - devEnd - 1), ino))
        return std::nullopt;
    Recorded r{static_cast<dev_t>(dev), static_cast<ino_t>(ino), text.substr(inoEnd + 1)};
    // Only a path below the mount: never one that climbs out of it.
    if (r.name.empty() || r.name.front() != '/' || r.name.find('\0') != std::string::npos ||
        r.name.find("/..") != std::string::npos)
        return std::nullopt;
    return r;
}

// The record folder, root's alone, opened without following a link; made
// when `make` is set and it is missing.
UniqueFd OpenRecordFolder(bool make, std::string* why) {
    const std::string folder = ControlGroupRecordFolder();
    if (make) {
        ::mkdir(MachinePath("run").c_str(), 0755);
        if (!MakePrivateFolder(MachinePath("run/vantreo")) || !MakePrivateFolder(folder)) {
            if (why) *why = "cannot make the private folder " + folder + ": " + std::strerror(errno);
            return {};
        }
    }
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0) {
        if (why) *why = "cannot open " + folder + ": " + std::strerror(errno);
        return {};
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        if (why) *why = folder + " is not a folder of ours that only we can enter";
        return {};
    }
    return dir;
}

bool Lock(int fd, bool wait) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Whether `name` in the folder is still the file open as fd.
bool StillNamed(int folder, const std::string& name, int fd) {
    struct stat named {}, open {};
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

void Unlink(int folder, const std::string& name, int fd) {
    if (StillNamed(folder, name, fd)) ::unlinkat(folder, name.c_str(), 0);
}

std::string ReadRecord(int fd) {
    std::string text(kMaxRecord + 1, '\0');
    ssize_t n;
    do {
        n = ::pread(fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

// Judges one record held by nobody else; true when its group was removed.
bool Sweep(int folder, const std::string& fileName, const std::string& mount) {
    UniqueFd fd(::openat(folder, fileName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Held: its maker may still place a server there.
    if (!Lock(fd.get(), false)) return false;
    // Removed by another sweep while we waited for it.
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return false;
    const std::string text = ReadRecord(fd.get());
    const std::optional<Recorded> r = text.size() <= kMaxRecord ? ParseRecord(text) : std::nullopt;
    if (!r || fileName != RecordName(r->dev, r->ino)) {
        Unlink(folder, fileName, fd.get());
        return false;
    }
    const std::string dir = mount + r->name;
    struct stat group {};
    if (::stat(dir.c_str(), &group) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) Unlink(folder, fileName, fd.get());
        return false;
    }
    // Another group now stands where ours was: not ours to touch, and ours is gone.
    if (group.st_dev != r->dev || group.st_ino != r->ino) {
        Unlink(folder, fileName, fd.get());
        return false;
    }
    // The kernel refuses to remove a group that a process or a group below
    // it still holds: that one stays, and so does its record.
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return false;
    Unlink(folder, fileName, fd.get());
    return true;
}

}  // namespace

ControlGroupRecord::ControlGroupRecord(UniqueFd folder, UniqueFd file, std::string fileName)
    : folder_(std::move(folder)), file_(std::move(file)), fileName_(std::move(fileName)) {}

std::string ControlGroupRecordFolder() { return MachinePath("run/vantreo/control-groups"); }

std::unique_ptr<ControlGroupRecord> ControlGroupRecord::Write(const std::string& name, dev_t dev, ino_t ino,
                                                              std::string* why) {
    UniqueFd folder = OpenRecordFolder(true, why);
    if (!folder) return nullptr;
    const std::string fileName = RecordName(dev, ino);
    for (int attempt = 0; attempt < 5; ++attempt) {
        UniqueFd file(::openat(folder.get(), fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               0600));
        if (!file) {
            // A record by this identity names a group that is gone: the
            // identity is the one of the group just made.
            if (errno == EEXIST && ::unlinkat(folder.get(), fileName.c_str(), 0) == 0) continue;
            break;
        }
        // A sweep that opened the new file first may have removed it.
        struct stat st {};
        if (!Lock(file.get(), true) || ::fstat(file.get(), &st) != 0) break;
        if (st.st_nlink == 0) continue;
        if (!WriteAll(file.get(), RecordText({dev, ino, name}))) {
            const int error = errno;
            Unlink(folder.get(), fileName, file.get());
            errno = error;
            break;
        }
        return std::unique_ptr<ControlGroupRecord>(
            new ControlGroupRecord(std::move(folder), std::move(file), fileName));
    }
    if (why) *why = "cannot record the control group " + name + ": " + std::strerror(errno);
    return nullptr;
}

void ControlGroupRecord::Drop() { Unlink(folder_.get(), fileName_, file_.get()); }

int RemoveEmptyRecordedGroups(const std::string& mount) {
    if (mount.empty()) return 0;
    UniqueFd folder = OpenRecordFolder(false, nullptr);
    if (!folder) return 0;
    std::unique_ptr<DIR, DirCloser> list(::fdopendir(::dup(folder.get())));
    if (!list) return 0;
    int removed = 0;
    while (dirent* e = ::readdir(list.get())) {
        const std::string fileName = e->d_name;
        if (fileName == "." || fileName == "..") continue;
        if (Sweep(folder.get(), fileName, mount)) ++removed;
    }
    return removed;
}

}  // namespace platform
