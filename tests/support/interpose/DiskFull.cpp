/*
 * Fakes a small filesystem below one folder. Start sets a pool of free 4096-byte blocks. Room
 * charges a regular file's growth against the pool in whole blocks, and FolderRoom charges one
 * block for each new directory. Blocks are never given back. WriteFails and FsyncFails are called
 * from CallKill's wrappers, while mkdir and mkdirat are taken over here. All of this state sits in
 * one Rules object behind a mutex, and it acts only in the process that last called Start or
 * FailFsync.
 */
#include "support/interpose/DiskFull.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

constexpr long kBlock = 4096;

struct Rules {
    std::mutex mutex;
    pid_t pid = 0;
    std::string fullFolder;  // empty: no limit
    long freeBlocks = 0;
    // Files are keyed by device and inode, so a file keeps its count across renames and links.
    std::map<std::pair<dev_t, ino_t>, long> held;  // blocks each file has
    std::string fsyncFolder;
    long fsyncNth = 0;
    long fsyncs = 0;
};

// A function-local static is built on first use, so a wrapper that runs early still finds it.
Rules& State() {
    static Rules rules;
    return rules;
}

template <class Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// realpath resolves links, so the prefix matches the paths that /proc reports. If it fails, the
// given text is used as it is. A trailing "/" is always added.
std::string Canonical(const char* folder) {
    char* real = ::realpath(folder, nullptr);
    std::string f = real ? real : folder;
    std::free(real);
    if (f.empty() || f.back() != '/') f += '/';
    return f;
}

// The path of an open file as the kernel names it (an unnamed file:
// "<folder>/#<inode> (deleted)").
std::string PathOfFd(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

bool Below(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.compare(0, folder.size(), folder) == 0;
}

bool Ours(const Rules& r) { return r.pid != 0 && ::getpid() == r.pid; }

// Whether a write of n bytes at offset (-1: the file's current offset, or its
// end when it appends) finds room; takes the blocks it needs.
bool Room(int fd, std::size_t n, off_t offset) {
    Rules& r = State();
    std::lock_guard lock(r.mutex);
    // A zero-byte write never fails.
    if (!Ours(r) || r.fullFolder.empty() || n == 0) return true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !Below(PathOfFd(fd), r.fullFolder)) return true;
    if (offset < 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        // An appending descriptor writes at the end of the file. If lseek fails, as on a pipe, the
        // file size is used.
        offset = flags >= 0 && (flags & O_APPEND) ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
        if (offset < 0) offset = st.st_size;
    }
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = r.held.find(key);
    // A file seen for the first time is credited with the blocks it already fills, without taking
    // them from the pool: 5000 bytes count as 2 blocks.
    if (it == r.held.end()) it = r.held.emplace(key, (st.st_size + kBlock - 1) / kBlock).first;
    // For example, offset 8000 with n 200 gives (8200+4095)/4096 = 3 blocks. With 2 held, one
    // block is taken from the pool.
    const long needed = (static_cast<long>(offset) + static_cast<long>(n) + kBlock - 1) / kBlock;
    if (needed <= it->second) return true;
    // When the pool is short, nothing is taken and the whole write is refused.
    if (needed - it->second > r.freeBlocks) return false;
    r.freeBlocks -= needed - it->second;
    it->second = needed;
    return true;
}

bool FolderRoom(const std::string& path) {
    Rules& r = State();
    std::lock_guard lock(r.mutex);
    if (!Ours(r) || !Below(path, r.fullFolder)) return true;
    if (r.freeBlocks < 1) return false;
    --r.freeBlocks;
    return true;
}

// An absolute name is used as it is; otherwise the name is joined to the canonical working folder
// or to the descriptor's folder.
std::string PathAt(int dir, const char* name) {
    if (name && name[0] == '/') return name;
    std::string folder = dir == AT_FDCWD ? Canonical(".") : PathOfFd(dir) + "/";
    return folder + (name ? name : "");
}

}  // namespace

namespace diskfull {

void Start(const char* folder, long freeBlocks) {
    Rules& r = State();
    std::lock_guard lock(r.mutex);
    r.pid = ::getpid();
    // A negative count clears the folder, which turns the limit off.
    r.fullFolder = freeBlocks < 0 ? std::string() : Canonical(folder);
    r.freeBlocks = freeBlocks;
}

void FailFsync(const char* folder, long nth) {
    Rules& r = State();
    std::lock_guard lock(r.mutex);
    r.pid = ::getpid();
    r.fsyncFolder = Canonical(folder);
    r.fsyncNth = nth;
}

}  // namespace diskfull

namespace diskfull {

bool WriteFails(int fd, std::size_t n, off_t offset) {
    if (Room(fd, n, offset)) return false;
    errno = ENOSPC;
    return true;
}

bool FsyncFails(int fd) {
    Rules& r = State();
    std::lock_guard lock(r.mutex);
    struct stat st {};
    // Only the matching fsyncs advance the count. Because it keeps growing, only the nth one
    // fails.
    if (Ours(r) && r.fsyncNth > 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        Below(PathOfFd(fd), r.fsyncFolder) && ++r.fsyncs == r.fsyncNth) {
        errno = EIO;
        return true;
    }
    return false;
}

}  // namespace diskfull

extern "C" {

int mkdir(const char* path, mode_t mode) {
    static const auto real = Next<int (*)(const char*, mode_t)>("mkdir");
    struct stat st {};
    // A block is charged only when nothing exists at the path. An existing path goes on to the
    // real mkdir, which reports its own error without using a block.
    if (::lstat(path, &st) != 0 && !FolderRoom(PathAt(AT_FDCWD, path))) {
        errno = ENOSPC;
        return -1;
    }
    return real(path, mode);
}

int mkdirat(int dir, const char* name, mode_t mode) {
    static const auto real = Next<int (*)(int, const char*, mode_t)>("mkdirat");
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && !FolderRoom(PathAt(dir, name))) {
        errno = ENOSPC;
        return -1;
    }
    return real(dir, name, mode);
}

}  // extern "C"
