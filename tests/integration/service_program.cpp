// The program Kestrane outside a supervisor: refused before it is registered,
// one instance at a time in the calling process after /RegServer, and a stop
// request ends it normally.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/AppIdRegistry.h"
#include "platform/Spawn.h"
#include "support/StateModes.h"
#include "support/TempRoot.h"
#include "support/TestGatewaySite.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFileForTest;

// The key that -regserver must create; it is checked to exist with no LocalService value, the
// value the service installation sets to the service's name.
constexpr const char* kAppId = "{DCDD5FD2-59AC-4E7C-B3BE-51D8BA1204A6}";

TEST(KestraneProgram, SwitchesAndTheRunInTheCallingProcess) {
    TempRoot root;
    const std::string app = root.path() + "app/";
    std::filesystem::create_directories(app + "Config");
    testsupport::CopyFileForTest(std::string(VANTREO_BINARY_DIR) + "/Kestrane", app + "Kestrane");
    testsupport::CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Kestrane.xml",
                                 app + "Config/Kestrane.xml");
    const std::string log = app + "RunLog/Kestrane.log";
    // State an older installation left open to every user.
    std::filesystem::create_directories(app + "Config/Backup");
    std::filesystem::create_directories(app + "Config/Key");
    testsupport::WriteFileForTest(app + "Config/Backup/Backup.xml", "<config/>\n");
    testsupport::WriteFileForTest(app + "Config/Key/pvk.txt", "key\n");
    // Backup and Key are made readable by every user here, so that the check after the start shows
    // the start itself closes them again.
    testsupport::OpenUpState(app);

    // Before registration, a plain run refuses: it exits with ENOENT instead of starting.
    auto unregistered = platform::RunCommand({app + "Kestrane"}, 20s);
    EXPECT_TRUE(unregistered.exited && unregistered.exitCode == ENOENT) << unregistered.output;

    auto reg = platform::RunCommand({app + "Kestrane", "-regserver"}, 20s);
    ASSERT_TRUE(reg.exited && reg.exitCode == 0) << reg.output;
    EXPECT_TRUE(platform::AppIdRegistry::KeyExists(kAppId));
    EXPECT_FALSE(platform::AppIdRegistry::ReadValue(kAppId, "LocalService"));

    // Spawned rather than run to completion, since it keeps running until signalled; the log is
    // polled up to 100 times at 100 ms, 10 s in all, for the start-up line.
    pid_t pid = platform::SpawnProcess({app + "Kestrane"}, {});
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 100 && ReadFileForTest(log).find("cert expire time is") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(ReadFileForTest(log).find("cert expire time is"), std::string::npos) << ReadFileForTest(log);
    EXPECT_EQ(testsupport::OpenStateEntries(app), "") << "the service's start makes its state private";

    // A second instance, while the first runs, logs that one is already running and exits 0.
    auto second = platform::RunCommand({app + "Kestrane"}, 20s);
    EXPECT_TRUE(second.exited && second.exitCode == 0);
    EXPECT_NE(ReadFileForTest(log).find("Kestrane is already running!"), std::string::npos);

    // SIGTERM is the stop request: the wait must see a normal exit with status 0 and the exit line
    // in the log.
    kill(pid, SIGTERM);
    int status = -1;
    ASSERT_EQ(platform::WaitForChild(pid, 30s, &status), platform::WaitOutcome::Exited);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a stop is a normal end, status " << status;
    EXPECT_NE(ReadFileForTest(log).find("exit process: Kestrane"), std::string::npos);

    // The switch is spelt differently from the registration's "-regserver", and must still
    // succeed.
    auto unreg = platform::RunCommand({app + "Kestrane", "/UnregServer"}, 20s);
    EXPECT_TRUE(unreg.exited && unreg.exitCode == 0) << unreg.output;
}

}  // namespace
