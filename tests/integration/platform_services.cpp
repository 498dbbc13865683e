// The service layer against a real runit supervisor, and the unit files of
// the systemd backend checked by systemd's own verifier.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/ExceptionEx.h"
#include "common/ProcessManager.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/Spawn.h"
#include "platform/SystemProgram.h"
#include "platform/SystemdUnit.h"
#include "support/RunitSupervisor.h"

namespace {

using namespace std::chrono_literals;
using platform::ServiceState;

// A missing or unreadable file gives an empty string, which the polling in
// ArgumentsReachTheProgramUnchanged treats as not written yet.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One supervisor serves the whole suite. It is created in SetUpTestSuite and deleted in
// TearDownTestSuite, while SetUp opens a new manager for each test. Each test registers its own
// service name and deletes it before ending.
class RunitServices : public ::testing::Test {
protected:
    static void SetUpTestSuite() { supervisor_ = new RunitSupervisor(); }
    static void TearDownTestSuite() {
        delete supervisor_;
        supervisor_ = nullptr;
    }
    void SetUp() override {
        // runit is installed by scripts/setup: a supervisor that does not
        // start is a failure, never a reason to leave the layer untested.
        ASSERT_TRUE(supervisor_->ok()) << supervisor_->error();
        manager_ = platform::OpenServiceManager();
        ASSERT_STREQ(manager_->BackendName(), "runit");
    }

    // Waits for a state within a bound and answers the last status seen.
    platform::ServiceStatus WaitFor(const std::string& name, ServiceState state, std::chrono::seconds bound = 15s) {
        // If no query ever succeeds, last stays default-constructed, and callers see that as a
        // state other than the one awaited.
        platform::ServiceStatus last;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            auto status = manager_->QueryStatus(name);
            if (status) last = *status;
            // For Running, the loop also waits for a positive pid, since callers go on to use that
            // pid.
            if (status && status->state == state && (state != ServiceState::Running || status->pid > 0)) break;
            std::this_thread::sleep_for(100ms);
        }
        return last;
    }

    void Register(const std::string& name, std::vector<std::string> command) {
        platform::ServiceDefinition definition{name, std::move(command), "/", "test service " + name};
        // A fatal ASSERT inside a helper returns only from the helper, so the calling test goes on
        // after a failed Register.
        ASSERT_EQ(manager_->Register(definition), 0);
    }

    static RunitSupervisor* supervisor_;
    std::unique_ptr<platform::ServiceManager> manager_;
};

RunitSupervisor* RunitServices::supervisor_ = nullptr;

// Registering must leave the service stopped. Start and Stop must change the real process, and
// Delete must remove every trace under the supervisor's root.
TEST_F(RunitServices, RegisterStartReportStopDelete) {
    Register("demo", {"/bin/sleep", "1000"});
    EXPECT_TRUE(manager_->Exists("demo"));
    auto registered = manager_->QueryStatus("demo");
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->state, ServiceState::Stopped) << "registering must not start it";

    ASSERT_EQ(manager_->Start("demo"), 0);
    platform::ServiceStatus running = WaitFor("demo", ServiceState::Running);
    ASSERT_EQ(running.state, ServiceState::Running);
    ASSERT_GT(running.pid, 0);
    EXPECT_EQ(std::filesystem::path(platform::ProcessImagePath(running.pid)).filename(), "sleep");
    EXPECT_EQ(manager_->IsServiceMainPid(running.pid), std::optional<bool>(true));
    EXPECT_TRUE(CProcessManager::IsServiceProcess(static_cast<std::uint32_t>(running.pid)));
    // The test process is not supervised, so it must not count as a service process.
    EXPECT_FALSE(CProcessManager::IsServiceProcess(static_cast<std::uint32_t>(getpid())));

    ASSERT_EQ(manager_->Stop("demo", 10s), 0);
    EXPECT_EQ(manager_->QueryStatus("demo")->state, ServiceState::Stopped);
    EXPECT_FALSE(platform::IsProcessAlive(running.pid));
    EXPECT_FALSE(CProcessManager::IsServiceProcess(static_cast<std::uint32_t>(running.pid)));

    ASSERT_EQ(manager_->Delete("demo"), 0);
    EXPECT_FALSE(manager_->Exists("demo"));
    EXPECT_FALSE(std::filesystem::exists(supervisor_->root() + "etc/sv/demo"));
    // symlink_status is used so that a dangling link under etc/service still counts as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(supervisor_->root() + "etc/service/demo")));
}

TEST_F(RunitServices, ArgumentsReachTheProgramUnchanged) {
    const std::string out = supervisor_->root() + "argument.txt";
    // Quotes, backticks, $(), a backslash and %n would all change if any shell or printf
    // interpreted the argument on its way to the program.
    const std::string tricky = "it's \"$HOME\" `id`; $(id) \\ %n";
    // "sh" fills $0, so tricky becomes $1 and the output path $2. printf '%s' writes the bytes
    // without adding a newline.
    Register("args", {"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"; exec /bin/sleep 1000", "sh", tricky, out});
    ASSERT_EQ(manager_->Start("args"), 0);
    ASSERT_EQ(WaitFor("args", ServiceState::Running).state, ServiceState::Running);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ReadAll(out).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ReadAll(out), tricky);
    EXPECT_EQ(manager_->Delete("args"), 0);
}

TEST_F(RunitServices, ProgramIgnoringTermIsKilledAfterTheBound) {
    // trap '' TERM makes the shell ignore SIGTERM, so only a stronger signal ends it.
    Register("stubborn", {"/bin/sh", "-c", "trap '' TERM; while :; do /bin/sleep 1; done"});
    ASSERT_EQ(manager_->Start("stubborn"), 0);
    platform::ServiceStatus running = WaitFor("stubborn", ServiceState::Running);
    ASSERT_GT(running.pid, 0);

    // The faithful stop reports the time-out and leaves the decision to the caller.
    try {
        // With a 1500 ms bound, StopService must throw this exact message and leave the process
        // alive.
        CProcessManager::StopService(L"stubborn", 1500);
        FAIL() << "a service that ignores the stop request cannot stop in time";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "CProcessManager::StopService - Wait timed out\n");
    }
    EXPECT_TRUE(platform::IsProcessAlive(running.pid));

    // The manager's Stop returns 0 and the process is gone afterwards, so it ends a program that
    // ignored SIGTERM within its 1 s bound.
    EXPECT_EQ(manager_->Stop("stubborn", 1s), 0);
    EXPECT_FALSE(platform::IsProcessAlive(running.pid));
    EXPECT_EQ(manager_->Delete("stubborn"), 0);
}

TEST_F(RunitServices, StopServiceStopsRunningAndReturnsForStopped) {
    Register("web", {"/bin/sleep", "1000"});
    ASSERT_EQ(manager_->Start("web"), 0);
    platform::ServiceStatus running = WaitFor("web", ServiceState::Running);
    ASSERT_GT(running.pid, 0);
    EXPECT_NO_THROW(CProcessManager::StopService(L"web", 10000));
    EXPECT_EQ(manager_->QueryStatus("web")->state, ServiceState::Stopped);
    EXPECT_FALSE(platform::IsProcessAlive(running.pid));
    // Calling StopService a second time on the stopped service must return without throwing.
    EXPECT_NO_THROW(CProcessManager::StopService(L"web", 10000));  // already stopped
    EXPECT_EQ(manager_->Delete("web"), 0);
}

TEST_F(RunitServices, UnregisteredAndUnacceptableServices) {
    try {
        CProcessManager::StopService(L"nosuch", 1000);
        FAIL() << "stopping an unregistered service must fail";
    } catch (const std::exception& e) {
        // rfind with position 0 only matches at the start, so this checks the message prefix while
        // the errno text after it may vary.
        EXPECT_EQ(std::string(e.what()).rfind("CProcessManager::StopService - OpenService failed (", 0), 0u) << e.what();
    }
    EXPECT_EQ(manager_->Start("nosuch"), ENOENT);
    EXPECT_EQ(manager_->Stop("nosuch", 1s), ENOENT);
    EXPECT_EQ(manager_->Delete("nosuch"), ENOENT);
    int error = 0;
    // On failure, QueryStatus returns an empty optional and writes the error code through the
    // pointer.
    EXPECT_FALSE(manager_->QueryStatus("nosuch", &error));
    EXPECT_EQ(error, ENOENT);

    // Each name is rejected with EINVAL: a path escape, a space, an empty name, a leading dot and
    // a semicolon.
    for (const char* name : {"../escape", "a b", "", ".hidden", "x;y"}) {
        platform::ServiceDefinition bad{name, {"/bin/sleep", "1"}, "", ""};
        EXPECT_EQ(manager_->Register(bad), EINVAL) << name;
    }
    platform::ServiceDefinition relative{"relative", {"sleep", "1"}, "", ""};
    // The program path must be absolute, so a bare "sleep" is also rejected.
    EXPECT_EQ(manager_->Register(relative), EINVAL);
    // The "../escape" name must not have created anything outside the service folders.
    EXPECT_FALSE(std::filesystem::exists(supervisor_->root() + "escape"));
}

TEST(SystemdUnits, WrittenUnitPassesTheVerifier) {
    std::string verifier = platform::FindSystemProgram("systemd-analyze");
    ASSERT_FALSE(verifier.empty()) << "systemd-analyze is missing: scripts/setup installs systemd";
    // mkdtemp replaces the XXXXXX in place and returns null on failure.
    char pattern[] = "/tmp/vantreo-unit-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string folder = pattern;
    // Both service types: the renewal service reports its readiness.
    for (bool notifies : {false, true}) {
        platform::ServiceDefinition definition{
            "kestsvc", {"/bin/sleep", "100 % \"quoted\" $HOME \\ end"}, "/tmp/a dir%", "Renewal service 100%", notifies};
        auto unit = platform::MakeSystemdUnit(definition);
        ASSERT_TRUE(unit);
        const std::string path = folder + "/kestsvc.service";
        std::ofstream(path) << *unit;

        // The verifier runs with a 60 s bound. started is false if it could not be launched, and
        // its output is printed if it exits non-zero.
        platform::CommandResult result = platform::RunCommand({verifier, "verify", path}, 60s);
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, 0) << result.output;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
