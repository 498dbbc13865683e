#include "platform/SpawnAs.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// In the child: only calls that are safe after fork in a threaded process.
[[noreturn]] void Child(const UserLaunch& l, char* const* argv, char* const* envp, int report) {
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
    // The user's own rights from here on: its folders, its log file.
    if (::chdir(l.workDir.empty() ? "/" : l.workDir.c_str()) != 0 && ::chdir("/") != 0) die(errno);
    int in = ::open("/dev/null", O_RDONLY);
    int out = l.outputPath.empty() ? -1 : ::open(l.outputPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY);
    if (out < 0) out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) die(errno);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) die(errno);
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != report) ::close(fd);
    }
    ::syscall(SYS_close_range, 1024U, ~0U, 0U);
    ::execve(l.program.c_str(), argv, envp);
    ReportAndExit(report, errno);
}

}  // namespace

pid_t SpawnAsUser(const UserLaunch& launch, int* error) {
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
    if (pid == 0) Child(launch, argv.data(), envp.data(), writeEnd.get());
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
    ReapInBackground(pid);
    return pid;
}

}  // namespace platform
