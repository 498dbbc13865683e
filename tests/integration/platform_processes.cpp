// Processes for real: image paths, liveness, process trees ended as a whole,
// and programs started without a shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

using namespace std::chrono_literals;

std::vector<pid_t> WaitForDescendants(pid_t pid, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<pid_t> found;
    while (std::chrono::steady_clock::now() < deadline) {
        found = platform::ProcessDescendants(pid);
        if (found.size() >= count) break;
        std::this_thread::sleep_for(20ms);
    }
    return found;
}

TEST(KillProcessTree, EndsShellAndItsBackgroundGrandchildren) {
    // The shell starts a background sleeper that itself starts another one.
    pid_t shell = platform::SpawnProcess(
        {"/bin/sh", "-c", "/bin/sh -c '/bin/sleep 300 & wait' & /bin/sleep 300 & wait"}, {});
    ASSERT_GT(shell, 0);
    std::vector<pid_t> tree = WaitForDescendants(shell, 3);
    ASSERT_GE(tree.size(), 3u);

    EXPECT_NO_THROW(CProcessManager::KillProcessTree(static_cast<std::uint32_t>(shell), 10000));
    EXPECT_TRUE(CProcessManager::IsProcessGone(static_cast<std::uint32_t>(shell)));
    for (pid_t member : tree) EXPECT_TRUE(CProcessManager::IsProcessGone(static_cast<std::uint32_t>(member))) << member;
    platform::WaitForChild(shell, 5s);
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
