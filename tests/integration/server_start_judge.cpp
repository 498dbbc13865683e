// Which listener a start without a supervisor takes for the server, with real
// processes: the one it launched, or one below it (a server that detached from
// its launcher included); never a process that merely holds the port, such as
// another user's, which is named and left alone. And a launched server counts
// only while it stays the same process, listening, for the settle time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "deploy/ServerStartJudge.h"
#include "platform/Process.h"
#include "platform/Spawn.h"
#include "support/FreePort.h"

namespace {

using namespace std::chrono_literals;

// In a forked child: listens on the port (as `uid` when given), after
// `delayMs`, for `lifeMs` (forever when 0). Only calls safe after fork.
[[noreturn]] void ListenInChild(int port, uid_t uid, int delayMs, int lifeMs) {
    // Never holds the test runner's output pipe: a listener left behind by
    // a failed assertion must not keep the runner waiting.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    if (uid != static_cast<uid_t>(-1) && (setgid(65534) != 0 || setuid(uid) != 0)) _exit(2);
    if (delayMs > 0) usleep(static_cast<useconds_t>(delayMs) * 1000);
    if (testsupport::ListenOnLoopback(port) < 0) _exit(3);
    if (lifeMs > 0) {
        usleep(static_cast<useconds_t>(lifeMs) * 1000);
        _exit(0);
    }
    for (;;) pause();
}

// A listener launched as a server is: itself, or detached from its launcher
// (which exits at once while the server runs on, and is waited for, as a
// start waits for a server's program that detaches).
pid_t Launch(int port, bool detach, int lifeMs = 0) {
    const pid_t pid = fork();
    if (pid > 0 && detach) platform::WaitForChild(pid, 10s);
    if (pid != 0) return pid;
    if (detach) {
        if (fork() == 0) {
            setsid();
            ListenInChild(port, static_cast<uid_t>(-1), 0, lifeMs);
        }
        _exit(0);
    }
    ListenInChild(port, static_cast<uid_t>(-1), 0, lifeMs);
}

// Everything a test started, ended when it is done: what it noted, and
// whatever became a child of the test (a detached listener adopted while a
// watch lived), also when an assertion ended the test before it was noted.
struct Processes {
    std::vector<pid_t> pids;
    ~Processes() {
        for (const auto& [pid, parent] : platform::ProcessParents()) {
            if (parent == getpid()) pids.push_back(pid);
        }
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            platform::WaitForChild(p, 5s);
        }
    }
};

pid_t ListenerOfPortNow(int port) {
    std::uint32_t pid = 0;
    return ListenerOf(port, pid) ? static_cast<pid_t>(pid) : 0;
}

TEST(StartJudge, LaunchedServerIsAcceptedDirectOrDetached) {
    for (bool detach : {false, true}) {
        SCOPED_TRACE(detach ? "detached" : "direct");
        const int port = testsupport::FreePort();
        Processes started;
        const LaunchWatch watch;
        const pid_t launched = Launch(port, detach);
        ASSERT_GT(launched, 0);
        started.pids.push_back(launched);
        StartedServer server;
        std::string why;
        ASSERT_TRUE(AcceptLaunchedServer(watch, detach ? 0 : launched, {port}, ListenOn::EveryPort, 10s, &server, &why))
            << why;
        const pid_t listener = ListenerOfPortNow(port);
        EXPECT_EQ(static_cast<pid_t>(server.listener), listener);
        EXPECT_EQ(server.server, platform::IdentifyProcess(listener));
        if (detach) {
            EXPECT_NE(listener, launched);
            started.pids.push_back(listener);
        }
        EXPECT_TRUE(ServerStayedUp(server, 300ms, &why)) << why;
        // Nothing would start it again if it died: nothing hides its death,
        // so the end of the run only looks at it once.
        EXPECT_EQ(server.settle, 0ms);
        EXPECT_TRUE(ServerStayedUp(server, server.settle, &why)) << why;
    }
}

// What holds the port during the start and was not launched by it: a process
// of another user, or one of ours started before the launch. The start fails
// naming it, and it is never signalled.
TEST(StartJudge, ListenerNotLaunchedIsNamedAndLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as nobody";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (bool otherUser : {true, false}) {
        SCOPED_TRACE(otherUser ? "another user's process" : "a process of ours from before the launch");
        const int port = testsupport::FreePort();
        Processes all;
        pid_t holder = 0;
        if (otherUser) {
            // Detached to init, as a local user's own process is: nothing of ours.
            const pid_t parent = fork();
            if (parent == 0) {
                if (fork() == 0) {
                    setsid();
                    ListenInChild(port, nobody->pw_uid, 0, 0);
                }
                _exit(0);
            }
            platform::WaitForChild(parent, 5s);
        } else {
            holder = fork();
            if (holder == 0) ListenInChild(port, static_cast<uid_t>(-1), 0, 0);
            ASSERT_GT(holder, 0);
        }
        for (int i = 0; i < 500 && ListenerOfPortNow(port) == 0; ++i) std::this_thread::sleep_for(10ms);
        if (otherUser) holder = ListenerOfPortNow(port);
        ASSERT_GT(holder, 0);
        all.pids.push_back(holder);
        ASSERT_EQ(ListenerOfPortNow(port), holder);
        const LaunchWatch watch;
        const std::optional<platform::ProcessIdentity> holderId = platform::IdentifyProcess(holder);
        // The launched server would bind the port later; it cannot, and runs on.
        const pid_t launched = fork();
        if (launched == 0) {
            for (;;) pause();
        }
        all.pids.push_back(launched);

        StartedServer server;
        std::string why;
        EXPECT_FALSE(AcceptLaunchedServer(watch, launched, {port}, ListenOn::EveryPort, 1s, &server, &why));
        EXPECT_NE(why.find("pid " + std::to_string(holder) + " of user " + (otherUser ? "nobody" : "root")),
                  std::string::npos)
            << why;
        ASSERT_TRUE(holderId);
        EXPECT_TRUE(platform::IsSameProcess(*holderId)) << "the process holding the port was signalled";
    }
}

// A launched server that listens and then ends (or that nothing launched
// ever listens for) does not count: watched while it ends, or looked at once
// it has ended, at the end of a run that holds it to no settle time.
TEST(StartJudge, LaunchedServerThatEndsDoesNotStayUp) {
    const int port = testsupport::FreePort();
    Processes started;
    const LaunchWatch watch;
    const pid_t launched = Launch(port, true, 500);
    ASSERT_GT(launched, 0);
    started.pids.push_back(launched);
    StartedServer server;
    std::string why;
    ASSERT_TRUE(AcceptLaunchedServer(watch, 0, {port}, ListenOn::EveryPort, 10s, &server, &why)) << why;
    started.pids.push_back(server.server.pid);
    EXPECT_FALSE(ServerStayedUp(server, 3s, &why));
    EXPECT_NE(why.find("pid " + std::to_string(server.server.pid)), std::string::npos) << why;
    ASSERT_FALSE(platform::IsSameProcess(server.server));
    why.clear();
    EXPECT_FALSE(ServerStayedUp(server, server.settle, &why));
    EXPECT_NE(why.find("has ended"), std::string::npos) << why;

    // Nothing launched runs any more: the wait ends at once.
    const LaunchWatch again;
    const pid_t quitter = fork();
    if (quitter == 0) _exit(0);
    platform::WaitForChild(quitter, 5s);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(AcceptLaunchedServer(again, 0, {port}, ListenOn::EveryPort, 30s, &server, &why));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    EXPECT_NE(why.find("nothing it launched listens"), std::string::npos) << why;
}

}  // namespace
