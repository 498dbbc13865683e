/*
 * Stands in for the C library's rename, renameat, renameat2, unlink, unlinkat, rmdir, remove,
 * write, pwrite, writev, fsync, fdatasync and linkat, each forwarding to the next definition found
 * through dlsym(RTLD_NEXT). After callkill::Start, the rename and remove calls are counted once
 * they return, and the process kills itself with SIGKILL at number killAt. After
 * callkill::StartFailing, the calls that touch the fail folder are counted before they run, and
 * number failAt returns -1 with the chosen errno instead of running. Both modes can log "<n>
 * <call> <paths>" lines to a list, and count only in the process that called Start. write, pwrite
 * and fsync also ask the diskfull checks.
 */
#include "support/interpose/CallKill.h"

#include "support/interpose/DiskFull.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <string>

namespace {

// Kill-mode state: the running count, the number to kill at, and the list's descriptor (-1 means
// no list).
std::atomic<long> g_count{0};
std::atomic<long> g_killAt{-1};  // -1: not started
std::atomic<int> g_list{-1};
// Set by Start; a forked child has another pid, so it never counts.
pid_t g_pid = 0;

// Fail-mode state; the folder string is allocated once and never freed.
std::atomic<long> g_failCount{0};
std::atomic<long> g_failAt{-1};  // -1: not failing
int g_failError = 0;
std::string* g_failFolder = nullptr;

// RTLD_NEXT skips this object, so each wrapper reaches the library's own function instead of
// calling itself.
template <class Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Relative names under AT_FDCWD get an empty prefix and stay relative; an unreadable descriptor
// link gives "?/". readlink does not end the text with NUL, so only its n bytes are used.
std::string FolderOf(int dirfd) {
    if (dirfd == AT_FDCWD) return "";
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    char path[PATH_MAX];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) + "/" : std::string("?/");
}

// Gives an empty path when the descriptor cannot be resolved.
std::string PathOfFd(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// This is a plain prefix test; the trailing "/" that the header asks for keeps "/a/b/" from
// matching "/a/bc".
bool InFailFolder(const std::string& path) {
    return g_failFolder && path.compare(0, g_failFolder->size(), *g_failFolder) == 0;
}

// Counted before the call is made, and only when it touches the folder:
// true when this one is to fail (errno is then set).
bool Fails(const char* call, const std::string& paths, bool inFolder) {
    // The counter grows only when fail mode is on, the call touches the folder, and this is the
    // starting process.
    const long failAt = g_failAt.load();
    if (failAt < 0 || !inFolder || ::getpid() != g_pid) return false;
    const long n = ++g_failCount;
    if (const int fd = g_list.load(); fd >= 0) {
        // This calls the library's write directly, so the list line does not go back through the
        // write wrapper and get checked again.
        static const auto realWrite = Next<ssize_t (*)(int, const void*, size_t)>("write");
        const std::string line = std::to_string(n) + " " + call + " " + paths + "\n";
        (void)!realWrite(fd, line.data(), line.size());
    }
    // With failAt 3, calls 1 and 2 run, call 3 fails, and calls from 4 on run again. With failAt
    // 0, n starts at 1 and never matches, so the calls are only listed.
    if (n != failAt) return false;
    errno = g_failError;
    return true;
}

// Testing g_failAt first avoids a readlink on every write while fail mode is off.
bool FailsOnFd(const char* call, int fd) {
    if (g_failAt.load() < 0) return false;
    const std::string path = PathOfFd(fd);
    return Fails(call, path, InFailFolder(path));
}

bool FailsOnPaths(const char* call, const std::string& from, const std::string& to) {
    if (g_failAt.load() < 0) return false;
    return Fails(call, from + " " + to, InFailFolder(from) || InFailFolder(to));
}

// Counted once the call returned; children (a vfork before exec) never count.
void Counted(const char* call, const std::string& paths) {
    const long killAt = g_killAt.load();
    if (killAt < 0 || ::getpid() != g_pid) return;
    const long n = ++g_count;
    if (const int fd = g_list.load(); fd >= 0) {
        const std::string line = std::to_string(n) + " " + call + " " + paths + "\n";
        (void)!::write(fd, line.data(), line.size());
    }
    // The kill comes after the real call has returned, so that call's effect is already on disk.
    if (n == killAt) ::kill(::getpid(), SIGKILL);
}

}  // namespace

namespace callkill {

// g_killAt is stored last, so the pid and the list are in place before Counted can pass its first
// check. If open fails, it stores -1 and no list is written. O_CLOEXEC keeps exec'd children from
// inheriting the list.
void Start(long killAt, const char* listPath) {
    g_pid = ::getpid();
    if (listPath && *listPath) {
        g_list.store(::open(listPath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    }
    g_killAt.store(killAt);
}

void StartFailing(long failAt, int error, const char* folder, const char* listPath) {
    g_pid = ::getpid();
    if (listPath && *listPath) {
        g_list.store(::open(listPath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    }
    g_failFolder = new std::string(folder);  // lives as long as the process
    g_failError = error;
    // The sequentially consistent store publishes the folder and the error before any thread can
    // see failAt as active.
    g_failAt.store(failAt);
}

}  // namespace callkill

extern "C" {

int rename(const char* from, const char* to) {
    static const auto real = Next<int (*)(const char*, const char*)>("rename");
    // A failing rename returns without being made, and it is not counted in kill mode either.
    if (FailsOnPaths("rename", from, to)) return -1;
    const int r = real(from, to);
    Counted("rename", std::string(from) + " " + to);
    return r;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static const auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
    // The g_failAt test comes before FolderOf, so the readlink calls happen only in fail mode.
    if (g_failAt.load() >= 0 && FailsOnPaths("renameat", FolderOf(fromDir) + from, FolderOf(toDir) + to)) return -1;
    const int r = real(fromDir, from, toDir, to);
    Counted("renameat", FolderOf(fromDir) + from + " " + FolderOf(toDir) + to);
    return r;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    static const auto real = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    if (g_failAt.load() >= 0 && FailsOnPaths("renameat2", FolderOf(fromDir) + from, FolderOf(toDir) + to)) return -1;
    const int r = real(fromDir, from, toDir, to, flags);
    Counted("renameat2", FolderOf(fromDir) + from + " " + FolderOf(toDir) + to);
    return r;
}

// The remove calls are only counted; they are never made to fail.
int unlink(const char* path) {
    static const auto real = Next<int (*)(const char*)>("unlink");
    const int r = real(path);
    Counted("unlink", path);
    return r;
}

int unlinkat(int dir, const char* path, int flags) {
    static const auto real = Next<int (*)(int, const char*, int)>("unlinkat");
    const int r = real(dir, path, flags);
    Counted("unlinkat", FolderOf(dir) + path);
    return r;
}

int rmdir(const char* path) {
    static const auto real = Next<int (*)(const char*)>("rmdir");
    const int r = real(path);
    Counted("rmdir", path);
    return r;
}

int remove(const char* path) {
    static const auto real = Next<int (*)(const char*)>("remove");
    const int r = real(path);
    Counted("remove", path);
    return r;
}

ssize_t write(int fd, const void* buf, size_t count) {
    static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    // The fail-mode check runs first. offset -1 tells diskfull to use the file's own offset.
    if (FailsOnFd("write", fd) || diskfull::WriteFails(fd, count, -1)) return -1;
    return real(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static const auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (FailsOnFd("pwrite", fd) || diskfull::WriteFails(fd, count, offset)) return -1;
    return real(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    static const auto real = Next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    // writev and fdatasync take part only in fail mode, not in the block accounting.
    if (FailsOnFd("writev", fd)) return -1;
    return real(fd, iov, count);
}

int fsync(int fd) {
    static const auto real = Next<int (*)(int)>("fsync");
    if (FailsOnFd("fsync", fd) || diskfull::FsyncFails(fd)) return -1;
    return real(fd);
}

int fdatasync(int fd) {
    static const auto real = Next<int (*)(int)>("fdatasync");
    if (FailsOnFd("fdatasync", fd)) return -1;
    return real(fd);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    static const auto real = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
    // linkat can be failed but is not counted for kill mode.
    if (g_failAt.load() >= 0 && FailsOnPaths("linkat", FolderOf(fromDir) + from, FolderOf(toDir) + to)) return -1;
    return real(fromDir, from, toDir, to, flags);
}

}  // extern "C"
