// Processes for real: image paths, liveness, process trees ended as a whole,
// and programs started without a shell.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/ExceptionEx.h"
#include "common/PathTool.h"
#include "common/ProcessManager.h"
#include "common/Utf8Conv.h"
#include "platform/Process.h"
#include "platform/Spawn.h"
#include "support/TempRoot.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The descendants of `pid` once they run the programs named (one each, in
// any order): a forked shell runs the shell's image until it has exec'd.
std::vector<pid_t> WaitForDescendantPrograms(pid_t pid, std::vector<std::string> programs) {
    std::sort(programs.begin(), programs.end());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<pid_t> found;
    while (std::chrono::steady_clock::now() < deadline) {
        found = platform::ProcessDescendants(pid);
        std::vector<std::string> images;
        for (pid_t p : found) images.push_back(fs::path(platform::ProcessImagePath(p)).filename().string());
        std::sort(images.begin(), images.end());
        if (images == programs) return found;
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

std::string ProgramName(const char* path) { return fs::canonical(path).filename().string(); }

TEST(KillProcessTree, EndsShellAndItsBackgroundGrandchildren) {
    // The shell starts a background sleeper that itself starts another one.
    pid_t shell = platform::SpawnProcess(
        {"/bin/sh", "-c", "/bin/sh -c '/bin/sleep 300 & wait' & /bin/sleep 300 & wait"}, {});
    ASSERT_GT(shell, 0);
    std::vector<pid_t> tree =
        WaitForDescendantPrograms(shell, {ProgramName("/bin/sh"), ProgramName("/bin/sleep"), ProgramName("/bin/sleep")});
    ASSERT_EQ(tree.size(), 3u);

    EXPECT_NO_THROW(CProcessManager::KillProcessTree(static_cast<std::uint32_t>(shell), 10000));
    EXPECT_TRUE(CProcessManager::IsProcessGone(static_cast<std::uint32_t>(shell)));
    for (pid_t member : tree) EXPECT_TRUE(CProcessManager::IsProcessGone(static_cast<std::uint32_t>(member))) << member;
    platform::WaitForChild(shell, 5s);
}

// A member that execs another program after the tree was looked at is the
// same process still, and is ended with the rest: here the background shell
// turns into a sleeper right as the stop sends its first signal.
TEST(KillProcessTree, EndsMemberThatExecdAfterTheTreeWasSeen) {
    TempRoot root;
    const std::string fifo = root.path() + "go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t shell = platform::SpawnProcess(
        {"/bin/sh", "-c", "/bin/sh -c 'read line < \"$0\"; exec /bin/sleep 300' \"$0\" & wait", fifo}, {});
    ASSERT_GT(shell, 0);
    std::vector<pid_t> tree = WaitForDescendantPrograms(shell, {ProgramName("/bin/sh")});
    ASSERT_EQ(tree.size(), 1u);
    const pid_t member = tree.front();
    bool execd = false;
    const auto beforeSignal = [&](pid_t, int) {
        if (execd) return;
        std::ofstream(fifo) << "go\n";
        for (int i = 0; i < 500 && !execd; ++i) {
            execd = fs::path(platform::ProcessImagePath(member)).filename() == ProgramName("/bin/sleep");
            if (!execd) std::this_thread::sleep_for(10ms);
        }
    };
    EXPECT_TRUE(platform::StopProcessTree(shell, 2s, 4s, beforeSignal));
    EXPECT_TRUE(execd);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (platform::IsProcessAlive(member) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(platform::IsProcessAlive(member)) << "the member that exec'd survived the stop";
    if (platform::IsProcessAlive(member)) kill(member, SIGKILL);
    platform::WaitForChild(shell, 5s);
}

// Identity is the id and the start time: a new program in the same process
// keeps it, another process never has it.
TEST(Processes, IdentityOutlivesExecAndEndsWithTheProcess) {
    TempRoot root;
    const std::string fifo = root.path() + "go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t child = platform::SpawnProcess({"/bin/sh", "-c", "read line < \"$0\"; exec /bin/sleep 300", fifo}, {});
    ASSERT_GT(child, 0);
    const std::optional<platform::ProcessIdentity> before = platform::IdentifyProcess(child);
    ASSERT_TRUE(before);
    EXPECT_NE(platform::IdentifyProcess(getpid()), before);
    std::ofstream(fifo) << "go\n";
    for (int i = 0; i < 500 && fs::path(platform::ProcessImagePath(child)).filename() != ProgramName("/bin/sleep"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(platform::IsSameProcess(*before)) << "exec changed the identity";
    EXPECT_EQ(platform::ProcessUser(child), getuid());
    EXPECT_FALSE(platform::IsSameProcess({child, before->startTime + 1}));
    kill(child, SIGKILL);
    platform::WaitForChild(child, 5s);
    EXPECT_FALSE(platform::IsSameProcess(*before));
    EXPECT_FALSE(platform::IdentifyProcess(child));
}

TEST(KillProcessTree, EndedProcessReturnsAtOnce) {
    pid_t child = platform::SpawnProcess({"/bin/true"}, {});
    ASSERT_GT(child, 0);
    ASSERT_EQ(platform::WaitForChild(child, 10s), platform::WaitOutcome::Exited);
    EXPECT_NO_THROW(CProcessManager::KillProcessTree(static_cast<std::uint32_t>(child), 60000));
}

TEST(KillProcessTree, RefusesToSignalInit) {
    try {
        CProcessManager::KillProcessTree(1, 100);
        FAIL() << "pid 1 must never be ended";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "stop process timeout");
    }
}

TEST(Processes, ZombieCountsAsGoneAndImagePathIsTheProgram) {
    pid_t child = platform::SpawnProcess({"/bin/sleep", "300"}, {});
    ASSERT_GT(child, 0);
    EXPECT_FALSE(CProcessManager::IsProcessGone(static_cast<std::uint32_t>(child)));
    std::wstring path = CPathTool::ProcessPidToPath(static_cast<std::uint32_t>(child));
    EXPECT_EQ(std::filesystem::path(WideToUtf8(path)), std::filesystem::canonical("/bin/sleep"));

    kill(child, SIGKILL);
    // Not reaped yet: a zombie, which has ended all the same.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!CProcessManager::IsProcessGone(static_cast<std::uint32_t>(child)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(CProcessManager::IsProcessGone(static_cast<std::uint32_t>(child)));
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child))) << "still a zombie";
    platform::WaitForChild(child, 5s);
    EXPECT_EQ(CPathTool::ProcessPidToPath(static_cast<std::uint32_t>(child)), L"");
}

TEST(Processes, EnvironmentOfAnotherProcess) {
    setenv("VANTREO_PROBE", "value with = sign", 1);
    pid_t child = platform::SpawnProcess({"/bin/sleep", "300"}, {});
    unsetenv("VANTREO_PROBE");
    ASSERT_GT(child, 0);
    // The new program's environment is in place a moment after the start returns.
    std::optional<std::map<std::string, std::string>> environment;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
        environment = platform::ProcessEnvironment(child);
    } while ((!environment || environment->empty()) && std::chrono::steady_clock::now() < deadline);
    kill(child, SIGKILL);
    platform::WaitForChild(child, 5s);
    ASSERT_TRUE(environment);
    EXPECT_EQ((*environment)["VANTREO_PROBE"], "value with = sign");
}

}  // namespace
