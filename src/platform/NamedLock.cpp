/*
 * Maps lock names to files under run/vantreo in the machine root and holds an exclusive flock on
 * the chosen file. TryAcquire checks the name with NamedLockPath and opens the lock folder through
 * OpenLockFolder. It then opens or creates the file relative to that folder's descriptor and takes
 * a non-blocking flock. Acquire repeats TryAcquire every 10 ms until its deadline. The NamedLock
 * keeps the open descriptor, so the flock lasts as long as the object. Failures travel back as a
 * Refusal: an errno value plus an optional sentence that NamedLockFailure prefers over the errno
 * text.
 */
#include "platform/NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/MachineRoot.h"

namespace platform {
namespace {

constexpr std::string_view kLockFolderName = "vantreo";

// A failed step's errno value and, when the step can explain itself, a message; an empty why
// leaves NamedLockFailure to word the error.
struct Refusal {
    int error = 0;
    std::string why;
};

Refusal Refuse(int error, std::string why) { return Refusal{error, std::move(why)}; }

// The lock folder, made when missing and taken only when it is a folder of
// ours that nobody else can write to: the lock files in it are then ours too.
UniqueFd OpenLockFolder(const std::string& folder, Refusal& refusal) {
    const std::string run = MachinePath("run");
    // The result is ignored: an existing run folder is the usual case, and a real failure surfaces
    // when open below fails.
    mkdir(run.c_str(), 0755);
    UniqueFd parent(open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        refusal = Refuse(errno, "cannot open " + run + ": " + std::strerror(errno));
        return {};
    }
    const std::string name(kLockFolderName);
    // Mode 0700 applies only when the folder is new; an existing folder is judged by the owner and
    // mode checks below.
    if (mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        refusal = Refuse(errno, "cannot make the lock folder " + folder + ": " + std::strerror(errno));
        return {};
    }
    UniqueFd dir(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || fstat(dir.get(), &st) != 0) {
        const int e = errno;
        struct stat entry {};
        // O_NOFOLLOW makes openat fail on a link; fstatat without following then tells a link
        // apart from other open failures, so the message can name it.
        const bool link = fstatat(parent.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode);
        refusal = link || e == ELOOP ? Refuse(ELOOP, "the lock folder " + folder + " is a symbolic link; it is not followed")
                                     : Refuse(e, "cannot open the lock folder " + folder + ": " + std::strerror(e));
        return {};
    }
    if (st.st_uid != geteuid()) {
        refusal = Refuse(EPERM, "the lock folder " + folder + " belongs to user " + std::to_string(st.st_uid) +
                                    ", not to user " + std::to_string(geteuid()));
        return {};
    }
    // Group or other write permission on the folder would let another user remove or create lock
    // files in it, so the folder is refused even though we own it.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        refusal = Refuse(EPERM, "the lock folder " + folder + " (mode " + mode + ") can be written by other users");
        return {};
    }
    return dir;
}

}  // namespace

std::string NamedLockPath(std::string_view name) {
    constexpr std::string_view kGlobal = "Global\\";
    if (name.starts_with(kGlobal)) name.remove_prefix(kGlobal.size());
    // Only letters, digits, "_", "-" and "." pass and the name may not start with a dot, so no "/"
    // or ".." can leave the folder. For example, "Global\Kestrane" maps to
    // <root>run/vantreo/Kestrane.lock.
    if (name.empty() || name.front() == '.') return {};
    for (char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || c == '.';
        if (!plain) return {};
    }
    return MachinePath("run/") + std::string(kLockFolderName) + "/" + std::string(name) + ".lock";
}

std::string NamedLockFailure(int error, const std::string& why) {
    if (!why.empty()) return why;
    // Both mean the lock is held elsewhere: TryAcquire reports EWOULDBLOCK and Acquire reports
    // ETIMEDOUT.
    if (error == EWOULDBLOCK || error == ETIMEDOUT) return "another holder has the lock";
    return std::strerror(error);
}

std::unique_ptr<NamedLock> NamedLock::TryAcquire(std::string_view name, int* error, std::string* why) {
    Refusal refusal;
    auto fail = [&]() -> std::unique_ptr<NamedLock> {
        if (error) *error = refusal.error;
        if (why) *why = refusal.why;
        return nullptr;
    };
    std::string path = NamedLockPath(name);
    if (path.empty()) {
        refusal = Refuse(EINVAL, "not a lock name: " + std::string(name));
        return fail();
    }
    // NamedLockPath always puts a "/" before the leaf, so rfind splits the path into folder and
    // file name.
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string leaf = path.substr(folder.size() + 1);
    UniqueFd dir = OpenLockFolder(folder, refusal);
    if (!dir) return fail();
    // The file is created with mode 0600 when missing; O_NOFOLLOW makes openat fail rather than
    // follow a link in the file's place.
    UniqueFd fd(openat(dir.get(), leaf.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        const int e = errno;
        refusal = Refuse(e, "cannot open the lock file " + path + ": " + std::strerror(e));
        return fail();
    }
    // Only a regular file owned by our own user is locked; anything else at that name is refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        refusal = Refuse(EPERM, "the lock file " + path + " is not a file of user " + std::to_string(geteuid()));
        return fail();
    }
    // With LOCK_NB, flock fails with EWOULDBLOCK while another descriptor holds the lock; Acquire
    // treats that case as worth retrying.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        refusal = Refuse(errno, {});
        return fail();
    }
    if (error) *error = 0;
    if (why) why->clear();
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<NamedLock>(new NamedLock(std::move(fd), std::move(path)));
}

std::unique_ptr<NamedLock> NamedLock::Acquire(std::string_view name, std::chrono::milliseconds wait, int* error,
                                              std::string* why) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int failure = 0;
        auto lock = TryAcquire(name, &failure, why);
        // Any failure other than a held lock, such as a bad name or a refused folder, returns at
        // once because waiting cannot change it.
        if (lock || failure != EWOULDBLOCK) {
            if (error) *error = failure;
            return lock;
        }
        // The deadline is checked after each attempt, so a zero wait still tries once.
        if (std::chrono::steady_clock::now() >= deadline) {
            if (error) *error = ETIMEDOUT;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace platform
