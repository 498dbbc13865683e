// The window's start-up reinstalls the renewal service on a thread of its
// own, and a deployment finished meanwhile restarts the service. Whenever the
// restart comes, on a first installation or over a running service, it must
// find the installed service and leave it running: the real Kestrane under a
// real runit supervisor, the restart at instants across the installation.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/AppConstants.h"
#include "app/RenewalService.h"
#include "app/ServiceInstall.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "platform/ServiceManager.h"
#include "support/RunitSupervisor.h"
#include "support/ServiceClock.h"
#include "support/TestGatewaySite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;
using testsupport::ReadFileForTest;
using testsupport::WaitUntil;

constexpr const char* kService = "kestsvc";

pid_t RunningPid(platform::ServiceManager& manager) {
    auto s = manager.QueryStatus(kService);
    return s && s->state == ServiceState::Running ? s->pid : 0;
}

bool WaitUntilLogged(std::size_t from, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ReadFileForTest(GetLogFilePath()).find(text, from) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The folder the window runs from, with what the installation copies; the
// run log goes below the supervisor's root.
std::string ProgramFolder(const RunitSupervisor& supervisor) {
    const std::string program = supervisor.root() + "program/";
    fs::create_directories(program + "Config");
    testsupport::CopyFileForTest(std::string(VANTREO_BINARY_DIR) + "/Kestrane", program + "Kestrane");
    testsupport::CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Kestrane.xml",
                                 program + "Config/Kestrane.xml");
    EXPECT_TRUE(SetLogDir((supervisor.root() + "log").c_str()));
    return program;
}

struct Case {
    const char* name;
    bool installedBefore;  // a service of an earlier start runs
    std::chrono::milliseconds restartAfter;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ServiceInstallRestart : public ::testing::TestWithParam<Case> {};

TEST_P(ServiceInstallRestart, RestartDuringTheInstallationLeavesTheInstalledServiceRunning) {
    const Case c = GetParam();
    RunitSupervisor supervisor;
    ASSERT_TRUE(supervisor.ok()) << supervisor.error();
    const std::string program = ProgramFolder(supervisor);
    auto manager = platform::OpenServiceManager();
    ASSERT_TRUE(manager);
    if (c.installedBefore) {
        InstallServiceComponent(Utf8ToWide(program), ServiceDataDir());
        ASSERT_TRUE(WaitUntil([&] { return RunningPid(*manager) > 0; }, 15s));
    }

    // The instant counts from the installation's first step: the window's
    // start-up begins it before any deployment can end.
    const std::size_t logMark = ReadFileForTest(GetLogFilePath()).size();
    std::thread installation([&] { InstallServiceComponent(Utf8ToWide(program), ServiceDataDir()); });
    EXPECT_TRUE(WaitUntilLogged(logMark, "StopKestraneService"));
    std::this_thread::sleep_for(c.restartAfter);
    const bool restarted = RestartRenewalService();
    installation.join();

    EXPECT_TRUE(restarted);
    // Neither the installation nor the restart met a failure on the way (an
    // installation whose stop is undone by the restart gives up its steps).
    EXPECT_EQ(ReadFileForTest(GetLogFilePath()).find("[Error]", logMark), std::string::npos);
    pid_t pid = 0;
    EXPECT_TRUE(WaitUntil([&] { return (pid = RunningPid(*manager)) > 0; }, 15s));
    // Still the same process a while later: not one that ends and is started again.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(RunningPid(*manager), pid);
    if (HasFailure()) {
        std::cerr << "--- window run log\n"
                  << ReadFileForTest(GetLogFilePath()) << "--- service run log\n"
                  << ReadFileForTest(WideToUtf8(ServiceDataDir()) + "RunLog/Kestrane.log");
    }
    if (manager->Exists(kService)) manager->Delete(kService);
}

// A library the window loads forks helpers of its own on other threads (a
// session-bus launcher, say). A child forked while the service program is
// being copied holds the copy open for writing until it execs or ends; the
// installation starts that very copy a moment later and must still register
// and run it.
TEST(ServiceInstall, ProgramCopiedWhileAnotherThreadForksIsRegisteredAndRuns) {
    RunitSupervisor supervisor;
    ASSERT_TRUE(supervisor.ok()) << supervisor.error();
    const std::string program = ProgramFolder(supervisor);
    auto manager = platform::OpenServiceManager();
    ASSERT_TRUE(manager);

    // A new helper every few milliseconds, each living a while: whenever the
    // copy is written, some child holds it.
    std::atomic<bool> installing{true};
    std::thread forker([&] {
        std::vector<pid_t> children;
        while (installing) {
            const pid_t child = fork();
            if (child == 0) {
                // Only what is safe after a fork in a threaded process.
                const timespec pause{0, 150'000'000};
                nanosleep(&pause, nullptr);
                _exit(0);
            }
            if (child > 0) children.push_back(child);
            std::this_thread::sleep_for(5ms);
        }
        for (pid_t child : children) waitpid(child, nullptr, 0);
    });
    const std::size_t logMark = ReadFileForTest(GetLogFilePath()).size();
    InstallServiceComponent(Utf8ToWide(program), ServiceDataDir());
    installing = false;
    forker.join();

    const std::string log = ReadFileForTest(GetLogFilePath()).substr(logMark);
    EXPECT_EQ(log.find("[Error]"), std::string::npos) << log;
    EXPECT_TRUE(manager->Exists(kService)) << log;
    EXPECT_TRUE(WaitUntil([&] { return RunningPid(*manager) > 0; }, 15s))
        << "--- service run log\n" << ReadFileForTest(WideToUtf8(ServiceDataDir()) + "RunLog/Kestrane.log");
    if (manager->Exists(kService)) manager->Delete(kService);
}

// From at once (the installation still copies and registers) to after the
// supervisor has taken the new service up (it looks every five seconds).
INSTANTIATE_TEST_SUITE_P(
    Instants, ServiceInstallRestart,
    ::testing::Values(Case{"FirstAtOnce", false, 0ms}, Case{"FirstAfter300ms", false, 300ms},
                      Case{"FirstAfter2s", false, 2000ms}, Case{"FirstAfter4s", false, 4000ms},
                      Case{"FirstAfter6s", false, 6000ms}, Case{"AgainAtOnce", true, 0ms},
                      Case{"AgainAfter300ms", true, 300ms}, Case{"AgainAfter1s", true, 1000ms},
                      Case{"AgainAfter3s", true, 3000ms}, Case{"AgainAfter5s", true, 5000ms}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
