/*
 * Removes and copies folder trees through POSIX calls. Removal opens each folder with O_NOFOLLOW
 * and works on names relative to the open descriptor; RemoveContents empties each folder before
 * the folder itself is removed. Copying walks the source with lstat: it rebuilds folders,
 * recreates links with CopyLink and hands other entries to CopyRegularFile. CopyContext carries
 * the identity of the top target, so a target that lies inside the source is skipped. Both
 * operations keep going after a failed entry and report the failure only in the returned bool.
 */
#include "common/DirTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/FileCopy.h"
#include "platform/UniqueFd.h"
#include "common/Utf8Conv.h"

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Takes ownership of fd.
DirPtr OpenDirFd(int fd) {
    DIR* d = fdopendir(fd);
    // fdopendir takes the descriptor only when it succeeds, so a failure closes it here to keep
    // the ownership promise.
    if (d == nullptr) close(fd);
    return DirPtr(d);
}

std::vector<std::string> ListNames(DIR* dir) {
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (!IsDotEntry(std::string_view(e->d_name))) names.emplace_back(e->d_name);
    }
    return names;
}

// A folder we own but cannot write to would keep its entries; make it writable
// as the owner, the counterpart of clearing a read-only attribute.
void MakeWritable(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && !(st.st_mode & S_IWUSR) && st.st_uid == geteuid())
        fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
}

// Empties the folder open at dirFd; every entry is looked at without following links.
bool RemoveContents(int dirFd) {
    MakeWritable(dirFd);
    // A duplicate goes to the DIR because closedir closes its descriptor. dirFd stays owned by the
    // caller and is still needed for fstatat and unlinkat.
    DirPtr dir = OpenDirFd(dup(dirFd));
    if (!dir) return false;
    bool ok = true;
    for (const std::string& name : ListNames(dir.get())) {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes a link to a folder count as a plain entry, so the link itself
        // is unlinked and its target is left alone.
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            platform::UniqueFd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub || !RemoveContents(sub.get())) ok = false;
            // rmdir is tried even when emptying failed, since only a folder that still has entries
            // makes it fail.
            if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
        } else if (unlinkat(dirFd, name.c_str(), 0) != 0) {
            ok = false;
        }
    }
    return ok;
}

struct CopyContext {
    dev_t targetDev = 0;
    ino_t targetIno = 0;
};

bool CopyLink(const std::string& source, const std::string& target) {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = readlink(source.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        // readlink neither terminates the text nor reports truncation, so only a result shorter
        // than the buffer is known to be complete. A 4096-byte result doubles the buffer to 8192
        // and reads again.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    const std::string linkText(buffer.begin(), buffer.end());
    if (symlink(linkText.c_str(), target.c_str()) == 0) return true;
    if (errno != EEXIST) return false;
    // Replace what is there with the link in one step.
    const std::string temp = target + ".link.tmp";
    // A temporary left by an earlier attempt would make symlink fail with EEXIST.
    unlink(temp.c_str());
    if (symlink(linkText.c_str(), temp.c_str()) != 0) return false;
    if (rename(temp.c_str(), target.c_str()) == 0) return true;
    unlink(temp.c_str());
    return false;
}

bool CopyTree(const std::string& source, const std::string& target, CopyContext& ctx, bool top) {
    struct stat src {};
    if (stat(source.c_str(), &src) != 0) return false;
    bool ok = true;
    // Owner rwx is added to the source's permission bits so the new folder can be filled; an
    // existing folder is accepted so it can be merged into.
    if (mkdir(target.c_str(), (src.st_mode & 0777) | S_IRWXU) != 0 && errno != EEXIST) ok = false;
    struct stat dst {};
    if (stat(target.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) ok = false;
    if (top && ok) {
        ctx.targetDev = dst.st_dev;
        ctx.targetIno = dst.st_ino;
    }
    DirPtr dir(opendir(source.c_str()));
    if (!dir) return false;
    for (const std::string& name : ListNames(dir.get())) {
        const std::string from = source + "/" + name;
        const std::string to = target + "/" + name;
        struct stat st {};
        if (lstat(from.c_str(), &st) != 0) {
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            // A target inside the source would otherwise be copied into itself without end.
            if (st.st_dev == ctx.targetDev && st.st_ino == ctx.targetIno) continue;
            if (!CopyTree(from, to, ctx, false)) ok = false;
        } else if (S_ISLNK(st.st_mode)) {
            if (!CopyLink(from, to)) ok = false;
        } else if (!CopyRegularFile(from, to, false)) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace

bool IsDotEntry(std::string_view name) { return name == "." || name == ".."; }
bool IsDotEntry(std::wstring_view name) { return name == L"." || name == L".."; }

bool RemoveDirRecursive(const std::string& given) {
    // A trailing slash would make the kernel follow a link in the last component.
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return false;
    platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    const bool emptied = RemoveContents(fd.get());
    // The path is removed only after its contents, and the result is true only when both steps
    // succeed.
    return rmdir(path.c_str()) == 0 && emptied;
}

bool RemoveDirRecursive(const std::wstring& path) { return RemoveDirRecursive(WideToUtf8(path)); }

bool CopyDirRecursive(const std::string& source, const std::string& target) {
    if (source.empty() || target.empty()) return false;
    CopyContext ctx;
    return CopyTree(source, target, ctx, true);
}

bool CopyDirRecursive(const std::wstring& source, const std::wstring& target) {
    return CopyDirRecursive(WideToUtf8(source), WideToUtf8(target));
}
