/*
 * Starts programs through posix_spawn with a reset signal state and no inherited descriptors
 * beyond 0-2, then waits for, reaps or detaches them. SpawnProcess is the single start path;
 * WaitForChild and ReapInBackground are the two ways a child is reaped. RunCommand chains them: it
 * makes an unnamed output file, spawns, waits with a time-out, then kills or hands off the child
 * and reads the file back.
 */
#include "platform/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/UniqueFd.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Owns a posix_spawn file-actions object; ok_ records whether init succeeded, so destroy runs only
// on an initialised object.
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

// The same ownership pattern for posix_spawn attributes.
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

// 40 retries 50 ms apart: about 2 s of ETXTBSY retrying after the first attempt.
constexpr int kBusyRetries = 40;
constexpr std::chrono::milliseconds kBusyRetryPause{50};

// Stores the errno value when the caller asked for it and returns -1, the failure value for a pid.
int SetError(int* error, int value) {
    if (error) *error = value;
    return -1;
}

}  // namespace

pid_t SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options, int* error) {
    if (error) *error = 0;
    // Rejects an empty vector, a relative program path and any argument holding a NUL, which
    // c_str() would cut short.
    if (argv.empty() || argv[0].empty() || argv[0].front() != '/') return SetError(error, EINVAL);
    for (const std::string& arg : argv)
        if (arg.find('\0') != std::string::npos) return SetError(error, EINVAL);

    FileActions actions;
    Attributes attributes;
    if (!actions.ok() || !attributes.ok()) return SetError(error, ENOMEM);
    if (options.outputFd >= 0) {
        // One descriptor serves as both stdout and stderr, so both streams interleave in one file.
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
    // The full set together with SETSIGDEF resets every signal to its default in the child, not
    // only those the caller changed.
    posix_spawnattr_setsigdefault(attributes.get(), &all);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setflags(attributes.get(), flags);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // A program written a moment ago can still be open for writing in a
    // child that another of our threads started while the file was being
    // written; that child lets go of it at its own exec, so a start that
    // finds the file busy is tried again for a short while.
    pid_t pid = -1;
    int rc = 0;
    for (int attempt = 0;; ++attempt) {
        rc = posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(), args.data(), environ);
        // Only ETXTBSY is retried; after 41 attempts in all the last rc stands.
        if (rc != ETXTBSY || attempt == kBusyRetries) break;
        std::this_thread::sleep_for(kBusyRetryPause);
    }
    // posix_spawn returns its error number rather than setting errno.
    if (rc != 0) return SetError(error, rc);
    return pid;
}

WaitOutcome WaitForChild(pid_t pid, std::chrono::milliseconds timeout, int* exitStatus) {
    if (pid <= 0) return WaitOutcome::Failed;
    const auto deadline = Clock::now() + timeout;
    // Where pidfd_open fails, the else branch below waits with short sleeps instead of poll.
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        int status = 0;
        // WNOHANG keeps this check from blocking; the pidfd only wakes the loop, and the reap
        // itself is always this waitpid.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (exitStatus) *exitStatus = status;
            return WaitOutcome::Exited;
        }
        // EINTR loops; any other failure, such as ECHILD for a pid that is not our child or was
        // already reaped, gives Failed.
        if (done < 0 && errno != EINTR) return WaitOutcome::Failed;
        auto now = Clock::now();
        if (now >= deadline) return WaitOutcome::TimedOut;
        // The +1 rounds the remaining time up: with 0.4 ms left the cast gives 0, and a zero wait
        // would spin instead of sleeping past the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (pidfd) {
            pollfd p{pidfd.get(), POLLIN, 0};
            // At most 1 s per poll; a poll error or EINTR simply loops back to waitpid.
            poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 20)));
        }
    }
}

void ReapInBackground(pid_t pid, std::function<void()> afterwards) {
    if (pid <= 0) return;
    std::thread([pid, afterwards = std::move(afterwards)] {
        int status = 0;
        // Blocks until the child ends, retrying only on EINTR; the exit status is discarded.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (afterwards) afterwards();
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

namespace {

// An unnamed file for a child's output; never visible under a name for long.
UniqueFd OutputFile() {
    // An unset or relative TMPDIR falls back to /tmp.
    const char* dir = getenv("TMPDIR");
    if (!dir || dir[0] != '/') dir = "/tmp";
    // O_TMPFILE creates a file with no name; where that open fails, a mkostemp file is unlinked
    // right after creation.
    UniqueFd fd(open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    std::string name = std::string(dir) + "/vantreo-output-XXXXXX";
    fd.reset(mkostemp(name.data(), O_CLOEXEC));
    if (fd) unlink(name.c_str());
    return fd;
}

std::string ReadOutput(int fd, std::size_t limit) {
    std::string out;
    char buffer[4096];
    off_t at = 0;
    while (out.size() < limit) {
        // Reads from offset 0 with pread because the child's writes moved the shared file position
        // to the end; each read is capped so out never exceeds limit.
        ssize_t n = pread(fd, buffer, std::min(sizeof buffer, limit - out.size()), at);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error ends reading with whatever was collected.
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const RunOptions& run) {
    CommandResult result;
    UniqueFd output;
    if (run.captureOutput) {
        output = OutputFile();
        if (!output) {
            result.error = errno;
            return result;
        }
    }
    SpawnOptions options;
    options.workDir = run.workDir;
    options.newSession = run.newSession;
    options.outputFd = output ? output.get() : -1;
    pid_t pid = SpawnProcess(argv, options, &result.error);
    // result.error was set by SpawnProcess; started stays false.
    if (pid < 0) return result;
    result.started = true;

    int status = 0;
    WaitOutcome outcome = WaitForChild(pid, timeout, &status);
    // On a time-out the child is either handed to the reaper or killed and reaped within 5 s;
    // exited stays false and exitCode -1 in both cases.
    if (outcome == WaitOutcome::TimedOut) {
        if (run.leaveRunning) {
            result.leftRunning = true;
            ReapInBackground(pid);
        } else {
            kill(pid, SIGKILL);
            WaitForChild(pid, std::chrono::seconds(5), &status);
        }
    } else if (outcome == WaitOutcome::Exited) {
        result.exited = true;
        // A death by signal gives -1, the same as exitCode's default.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Output is read after a time-out too, so whatever was written so far is returned.
    if (output) result.output = ReadOutput(output.get(), run.outputLimit);
    return result;
}

}  // namespace platform
