#include "support/interpose/CallKill.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <string>

namespace {

std::atomic<long> g_count{0};
std::atomic<long> g_killAt{-1};  // -1: not started
std::atomic<int> g_list{-1};
pid_t g_pid = 0;

template <class Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

std::string FolderOf(int dirfd) {
    if (dirfd == AT_FDCWD) return "";
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    char path[PATH_MAX];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) + "/" : std::string("?/");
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
    if (n == killAt) ::kill(::getpid(), SIGKILL);
}

}  // namespace

namespace callkill {

void Start(long killAt, const char* listPath) {
    g_pid = ::getpid();
    if (listPath && *listPath) {
        g_list.store(::open(listPath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    }
    g_killAt.store(killAt);
}

}  // namespace callkill

extern "C" {

int rename(const char* from, const char* to) {
    static const auto real = Next<int (*)(const char*, const char*)>("rename");
    const int r = real(from, to);
    Counted("rename", std::string(from) + " " + to);
    return r;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static const auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
    const int r = real(fromDir, from, toDir, to);
    Counted("renameat", FolderOf(fromDir) + from + " " + FolderOf(toDir) + to);
    return r;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    static const auto real = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    const int r = real(fromDir, from, toDir, to, flags);
    Counted("renameat2", FolderOf(fromDir) + from + " " + FolderOf(toDir) + to);
    return r;
}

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

}  // extern "C"
