#include "platform/PrivateTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/UniqueFd.h"

namespace platform {
namespace {

// Deeper than any folder we make; a deeper tree is not ours to walk.
constexpr int kMaxDepth = 16;

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// The entry `name` in dirFd, opened without following a link and checked
// to be still what fstatat saw.
UniqueFd OpenSame(int dirFd, const char* name, const struct stat& seen, int flags) {
    UniqueFd fd(openat(dirFd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat now {};
    if (!fd || fstat(fd.get(), &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) return {};
    return fd;
}

void Walk(int dirFd, const std::string& relative, const std::vector<std::string>& keepOpen, int depth,
          std::vector<std::string>& failed) {
    // The listing reads a duplicate: closedir closes what it was given.
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(dup(dirFd)));
    if (!dir) {
        failed.push_back(relative.empty() ? "." : relative);
        return;
    }
    const uid_t self = geteuid();
    while (dirent* e = readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = relative.empty() ? name : relative + "/" + name;
        if (std::find(keepOpen.begin(), keepOpen.end(), path) != keepOpen.end()) continue;
        struct stat st {};
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (st.st_uid != self || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
        UniqueFd fd = OpenSame(dirFd, name.c_str(), st, S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY);
        if (!fd) {
            failed.push_back(path);
            continue;
        }
        const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : (st.st_mode & 07700);
        if ((st.st_mode & 07777) != mode && fchmod(fd.get(), mode) != 0) failed.push_back(path);
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxDepth) failed.push_back(path);
            else Walk(fd.get(), path, keepOpen, depth + 1, failed);
        }
    }
}

}  // namespace

bool MakePrivateFolder(const std::string& folder) {
    // A trailing "/" would have a link in the folder's place followed.
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) return false;
    if (st.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    // mkdir applies the umask: the folder gets exactly what was asked.
    return (st.st_mode & 07777) == 0700 || fchmod(fd.get(), 0700) == 0;
}

std::vector<std::string> TightenTree(const std::string& folder, const std::vector<std::string>& keepOpen) {
    std::vector<std::string> failed;
    UniqueFd top(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) {
        if (errno != ENOENT) failed.push_back(".");
        return failed;
    }
    Walk(top.get(), "", keepOpen, 0, failed);
    return failed;
}

}  // namespace platform
