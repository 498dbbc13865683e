#pragma once
// Machine-wide named locks in place of named mutexes such as "Global\Kestrane":
// an exclusive flock on run/vantreo/<name>.lock under the machine root. The
// folder is one only we (root) can write: in a folder open to every user
// anyone could hold the lock file, make it first or put a link in its place.
// The lock is released when the object goes away or the process ends,
// however it ends.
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
    // EINVAL for a name that is not a plain word after an optional "Global\";
    // EPERM or ELOOP when the lock folder or file is not ours alone, with
    // *why saying what it is instead).
    static std::unique_ptr<NamedLock> TryAcquire(std::string_view name, int* error = nullptr,
                                                 std::string* why = nullptr);
    // Waits up to `wait` for another holder to let go; *error = ETIMEDOUT
    // when it did not.
    static std::unique_ptr<NamedLock> Acquire(std::string_view name, std::chrono::milliseconds wait,
                                              int* error = nullptr, std::string* why = nullptr);

    const std::string& path() const { return path_; }

private:
    NamedLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
};

// The lock file a name maps to; empty for an unacceptable name.
std::string NamedLockPath(std::string_view name);

// What a failed TryAcquire/Acquire means, for a log line or a message.
std::string NamedLockFailure(int error, const std::string& why);

}  // namespace platform
