#include "platform/NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "platform/MachineRoot.h"

namespace platform {

std::string NamedLockPath(std::string_view name) {
    constexpr std::string_view kGlobal = "Global\\";
    if (name.starts_with(kGlobal)) name.remove_prefix(kGlobal.size());
    if (name.empty() || name.front() == '.') return {};
    for (char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || c == '.';
        if (!plain) return {};
    }
    return MachinePath("run/lock/") + std::string(name) + ".lock";
}

std::unique_ptr<NamedLock> NamedLock::TryAcquire(std::string_view name, int* error) {
    if (error) *error = 0;
    std::string path = NamedLockPath(name);
    if (path.empty()) {
        if (error) *error = EINVAL;
        return nullptr;
    }
    std::string folder = path.substr(0, path.rfind('/'));
    mkdir(MachinePath("run").c_str(), 0755);
    mkdir(folder.c_str(), 01777);
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
        if (error) *error = errno;
        return nullptr;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (error) *error = errno;
        return nullptr;
    }
    return std::unique_ptr<NamedLock>(new NamedLock(std::move(fd), std::move(path)));
}

std::unique_ptr<NamedLock> NamedLock::Acquire(std::string_view name, std::chrono::milliseconds wait, int* error) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int failure = 0;
        auto lock = TryAcquire(name, &failure);
        if (lock || failure != EWOULDBLOCK) {
            if (error) *error = failure;
            return lock;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (error) *error = ETIMEDOUT;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace platform
