// Stopping and starting IIS's service through a real runit supervisor, as
// "iisreset /stop" and "iisreset /start" do.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "platform/IisReset.h"
#include "platform/ServiceManager.h"
#include "support/RunitSupervisor.h"

namespace {

using namespace std::chrono_literals;
using platform::IisReset;
using platform::IisResetCommand;
using platform::ServiceState;

// The steps depend on each other and run in order. With nothing registered, both commands answer
// ENOENT. Once the service is registered, Start runs it and Stop stops it. Repeating either
// command on a service already in that state still returns 0. A second Start must produce a
// process with a different pid.
TEST(IisReset, StopsAndStartsTheService) {
    RunitSupervisor supervisor;
    ASSERT_TRUE(supervisor.ok()) << supervisor.error();
    auto manager = platform::OpenServiceManager();
    ASSERT_STREQ(manager->BackendName(), "runit");

    // No service named kIisServiceName exists yet, so both commands return ENOENT within the 5 s
    // bound.
    EXPECT_EQ(IisReset(IisResetCommand::Stop, 5s), ENOENT) << "IIS is not installed";
    EXPECT_EQ(IisReset(IisResetCommand::Start, 5s), ENOENT);

    // The fields are the name, the argument vector with an absolute program path, the working
    // directory "/" and a description; sleeping 1000 s keeps the process up for the whole test.
    platform::ServiceDefinition w3svc{platform::kIisServiceName, {"/bin/sleep", "1000"}, "/", "IIS stand-in"};
    ASSERT_EQ(manager->Register(w3svc), 0);

    // The status is checked right after the call with no polling, so the test needs IisReset to
    // return 0 only once the supervisor reports the process running with a pid.
    ASSERT_EQ(IisReset(IisResetCommand::Start, 20s), 0);
    auto started = manager->QueryStatus(platform::kIisServiceName);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->state, ServiceState::Running);
    ASSERT_GT(started->pid, 0);

    ASSERT_EQ(IisReset(IisResetCommand::Stop, 20s), 0);
    auto stopped = manager->QueryStatus(platform::kIisServiceName);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->state, ServiceState::Stopped);
    EXPECT_EQ(IisReset(IisResetCommand::Stop, 20s), 0) << "stopping a stopped service succeeds";

    ASSERT_EQ(IisReset(IisResetCommand::Start, 20s), 0);
    auto restarted = manager->QueryStatus(platform::kIisServiceName);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->state, ServiceState::Running);
    // started still holds the pid from the first Start, so an unequal pid shows the Stop ended
    // that process and the Start spawned a new one.
    EXPECT_NE(restarted->pid, started->pid) << "a new process runs";
    EXPECT_EQ(IisReset(IisResetCommand::Start, 20s), 0) << "starting a running service succeeds";

    EXPECT_EQ(manager->Delete(platform::kIisServiceName), 0);
}

// runit keeps retrying a program that cannot be executed, so the service never reaches Running and
// Start gives up at its 2 s bound with ETIMEDOUT instead of 0.
TEST(IisReset, ReportsAServiceThatDoesNotComeUp) {
    RunitSupervisor supervisor;
    ASSERT_TRUE(supervisor.ok()) << supervisor.error();
    auto manager = platform::OpenServiceManager();
    // A program that cannot run: the supervisor keeps trying, the service never runs.
    platform::ServiceDefinition broken{platform::kIisServiceName, {"/nonexistent/w3svc"}, "/", "broken IIS"};
    ASSERT_EQ(manager->Register(broken), 0);
    EXPECT_EQ(IisReset(IisResetCommand::Start, 2s), ETIMEDOUT);
    manager->Delete(platform::kIisServiceName);
}

}  // namespace
