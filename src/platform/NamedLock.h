#pragma once
// Machine-wide named locks in place of named mutexes such as "Global\Kestrane":
// an exclusive flock on run/lock/<name>.lock under the machine root. The lock
// is released when the object goes away or the process ends, however it ends.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace platform {

class NamedLock {
public:
    // Takes the lock without waiting. Null when another holder has it
    // (*error = EWOULDBLOCK) or it cannot be taken (*error = errno value;
    // EINVAL for a name that is not a plain word after an optional "Global\").
    static std::unique_ptr<NamedLock> TryAcquire(std::string_view name, int* error = nullptr);
    // Waits up to `wait` for another holder to let go; *error = ETIMEDOUT
    // when it did not.
    static std::unique_ptr<NamedLock> Acquire(std::string_view name, std::chrono::milliseconds wait,
                                              int* error = nullptr);

    const std::string& path() const { return path_; }

private:
    NamedLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
};

// The lock file a name maps to; empty for an unacceptable name.
std::string NamedLockPath(std::string_view name);

}  // namespace platform
