#include "platform/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/UniqueFd.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

class FileActions {
public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class Attributes {
public:
    Attributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~Attributes() {
        if (ok_) posix_spawnattr_destroy(&attr_);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

int SetError(int* error, int value) {
    if (error) *error = value;
    return -1;
}

}  // namespace

pid_t SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options, int* error) {
    if (error) *error = 0;
    if (argv.empty() || argv[0].empty() || argv[0].front() != '/') return SetError(error, EINVAL);
    for (const std::string& arg : argv)
        if (arg.find('\0') != std::string::npos) return SetError(error, EINVAL);

    FileActions actions;
    Attributes attributes;
    if (!actions.ok() || !attributes.ok()) return SetError(error, ENOMEM);
    if (options.outputFd >= 0) {
        posix_spawn_file_actions_adddup2(actions.get(), options.outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(actions.get(), options.outputFd, STDERR_FILENO);
    }
    // Descriptors of ours that lack close-on-exec must not leak either.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), options.workDir.c_str());

    // The child starts with default signal handling and nothing blocked,
    // whatever the caller (a test runner, a service) has set up.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setsigdefault(attributes.get(), &all);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setflags(attributes.get(), flags);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(), args.data(), environ);
    if (rc != 0) return SetError(error, rc);
    return pid;
}

WaitOutcome WaitForChild(pid_t pid, std::chrono::milliseconds timeout, int* exitStatus) {
    if (pid <= 0) return WaitOutcome::Failed;
    const auto deadline = Clock::now() + timeout;
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (exitStatus) *exitStatus = status;
            return WaitOutcome::Exited;
        }
        if (done < 0 && errno != EINTR) return WaitOutcome::Failed;
        auto now = Clock::now();
        if (now >= deadline) return WaitOutcome::TimedOut;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (pidfd) {
            pollfd p{pidfd.get(), POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 20)));
        }
    }
}

void ReapInBackground(pid_t pid) {
    if (pid <= 0) return;
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

bool StartDetached(const std::vector<std::string>& argv, const std::string& workDir, int* error) {
    SpawnOptions options;
    options.workDir = workDir;
    options.newSession = true;
    pid_t pid = SpawnProcess(argv, options, error);
    if (pid < 0) return false;
    ReapInBackground(pid);
    return true;
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    CommandResult result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    SpawnOptions options;
    options.outputFd = writeEnd.get();
    pid_t pid = SpawnProcess(argv, options, &result.error);
    writeEnd.reset();
    if (pid < 0) return result;
    result.started = true;

    const auto deadline = Clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{readEnd.get(), POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of output: the program closed it or ended
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    auto left = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    int status = 0;
    WaitOutcome outcome = WaitForChild(pid, std::chrono::milliseconds(left), &status);
    if (outcome == WaitOutcome::TimedOut) {
        kill(pid, SIGKILL);
        WaitForChild(pid, std::chrono::seconds(5), &status);
        return result;
    }
    if (outcome == WaitOutcome::Exited) {
        result.exited = true;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
}

}  // namespace platform
