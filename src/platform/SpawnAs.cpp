#include "platform/SpawnAs.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Spawn.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

int Fail(int* error, int value) {
    if (error) *error = value;
    return -1;
}

[[noreturn]] void ReportAndExit(int report, int e) {
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

// The child's log: a regular file only, opened without following a link and
// without waiting (a FIFO planted in its place would hold the child, and
// with it the start, for ever); anything else is /dev/null.
int OpenOutput(const std::string& path) {
    if (!path.empty()) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
            return fd;
        }
        if (fd >= 0) ::close(fd);
    }
    return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// Every descriptor above the standard ones but `keep` (the deployment lock
// among them) is closed before anything can block.
void CloseAllBut(int keep, int keep2) {
    int from = 3;
    for (int k : {std::min(keep, keep2), std::max(keep, keep2)}) {
        if (k < from) continue;
        if (k > from) ::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(k - 1), 0U);
        from = k + 1;
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, 0U);
}

// In the child: only calls that are safe after fork in a threaded process.
[[noreturn]] void Child(const UserLaunch& l, char* const* argv, char* const* envp, int report, int output,
                        int groupProcs) {
    // "0" moves the writer; with our rights still, before they are dropped.
    if (groupProcs >= 0) (void)!::write(groupProcs, "0", 1);
    CloseAllBut(report, output);
    auto die = [report](int e) { ReportAndExit(report, e); };
    sigset_t none;
    sigemptyset(&none);
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(s, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setsid() < 0) die(errno);
    if (::setgroups(l.groups.size(), l.groups.data()) != 0) die(errno);
    if (::setresgid(l.gid, l.gid, l.gid) != 0) die(errno);
    if (::setresuid(l.uid, l.uid, l.uid) != 0) die(errno);
    ::umask(l.umask & 0777);
    // The user's own rights from here on: its folders, its log file.
    if (::chdir(l.workDir.empty() ? "/" : l.workDir.c_str()) != 0 && ::chdir("/") != 0) die(errno);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = output >= 0 ? output : OpenOutput(l.outputPath);
    if (in < 0 || out < 0) die(errno);
    // dup2 clears close-on-exec on the copies; the originals go at exec.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) die(errno);
    if (output >= 0 && output > 2) ::fcntl(output, F_SETFD, FD_CLOEXEC);
    ::execve(l.program.c_str(), argv, envp);
    ReportAndExit(report, errno);
}

}  // namespace

pid_t SpawnAsUser(const UserLaunch& launch, int* error, const SpawnAsOptions& options) {
    if (error) *error = 0;
    if (launch.program.empty() || launch.program.front() != '/' || launch.argv.empty()) return Fail(error, EINVAL);
    std::vector<char*> argv, envp;
    for (const std::string& a : launch.argv) {
        if (a.find('\0') != std::string::npos) return Fail(error, EINVAL);
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    for (const std::string& e : launch.environment) {
        if (e.find('\0') != std::string::npos || e.find('=') == std::string::npos) return Fail(error, EINVAL);
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(error, errno);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) return Fail(error, errno);
    if (pid == 0) Child(launch, argv.data(), envp.data(), writeEnd.get(), options.outputFd, options.groupProcsFd);
    writeEnd.reset();
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(readEnd.get(), &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        WaitForChild(pid, std::chrono::seconds(5));
        return Fail(error, childError);
    }
    if (options.reap) ReapInBackground(pid);
    return pid;
}

}  // namespace platform
