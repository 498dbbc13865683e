// The supervisor a deployment recorded, taken back while the server is down:
// only the runit service that ran this server, as it ran it, and no folder
// another user could change. A record naming another service, a runsv
// started since or a run script rewritten since is not used, so root never
// starts another service through it. Real runsv processes throughout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "deploy/SupervisorRecord.h"
#include "platform/Process.h"
#include "platform/RunitStatus.h"
#include "platform/Spawn.h"
#include "support/RunitSupervisor.h"
#include "support/TestGatewaySite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kServerScript = "#!/bin/sh\nexec /bin/sleep 600\n";

// The service's process once runsv runs it; 0 when it does not within a
// while (runsvdir looks for folders without a runsv every five seconds).
pid_t RunningChild(const std::string& dir) {
    for (int i = 0; i < 750; ++i) {
        const auto status = platform::ReadRunitStatus(dir);
        if (status && status->Running()) return status->pid;
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

bool Sv(const char* command, const std::string& dir) {
    const auto r = platform::RunCommand({"/usr/bin/sv", "-w", "10", command, dir}, 15s);
    return r.exited && r.exitCode == 0;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

struct RecordCase {
    const char* name;
    // What happens between the record and its use (the server is down).
    std::function<void(const RunitSupervisor&, const std::string& web, const std::string& other, SupervisorText&)>
        change;
    bool taken;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordedRunit : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordedRunit, TakenBackOnlyWhileItIsTheServersOwn) {
    const RecordCase& c = GetParam();
    RunitSupervisor runit;
    ASSERT_TRUE(runit.ok()) << runit.error();
    const std::string web = runit.AddService("web", kServerScript);
    const std::string other = runit.AddService("other", kServerScript);
    const pid_t server = RunningChild(web);
    ASSERT_NE(server, 0) << "runsv did not start the service";
    ASSERT_NE(RunningChild(other), 0);
    ASSERT_TRUE(Sv("down", other));

    // Recorded while the server runs, as a deployment records it.
    const std::optional<ServerSupervisor> found = FindServerSupervisor(server);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->name, web);
    SupervisorText record = RecordOfSupervisor(*found);
    ASSERT_TRUE(Sv("down", web));

    c.change(runit, web, other, record);
    const std::optional<ServerSupervisor> back = SupervisorFromRecord(record);
    EXPECT_EQ(back.has_value(), c.taken);
    if (back) {
        EXPECT_EQ(back->name, web);
        EXPECT_EQ(back->runsv, found->runsv);
    }
    // Whatever the record said, the other service stays down.
    const auto status = platform::ReadRunitStatus(other);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->Running());
}

void Keep(const RunitSupervisor&, const std::string&, const std::string&, SupervisorText&) {}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordedRunit,
    ::testing::Values(
        RecordCase{"as_recorded", Keep, true},
        RecordCase{"other_service_named",
                   [](const RunitSupervisor&, const std::string&, const std::string& other, SupervisorText& r) {
                       r.name = Wide(other);
                   },
                   false},
        RecordCase{"old_record_without_identity",
                   [](const RunitSupervisor&, const std::string&, const std::string&, SupervisorText& r) {
                       r.identity.clear();
                   },
                   false},
        RecordCase{"runsv_started_since",
                   [](const RunitSupervisor&, const std::string& web, const std::string&, SupervisorText& r) {
                       const pid_t old = static_cast<pid_t>(std::stol(std::string(r.identity.begin(), r.identity.end())));
                       kill(old, SIGKILL);
                       // runsvdir starts another runsv for the folder at its next look.
                       ASSERT_NE(RunningChild(web), 0) << "runsvdir did not start the service again";
                       ASSERT_TRUE(Sv("down", web));
                   },
                   false},
        RecordCase{"run_script_rewritten",
                   [](const RunitSupervisor&, const std::string& web, const std::string&, SupervisorText&) {
                       testsupport::WriteFileForTest(web + "/run.new", "#!/bin/sh\nexec /bin/sleep 601\n");
                       ::chmod((web + "/run.new").c_str(), 0755);
                       fs::rename(web + "/run.new", web + "/run");
                   },
                   false},
        RecordCase{"folder_others_can_change",
                   [](const RunitSupervisor&, const std::string& web, const std::string&, SupervisorText&) {
                       ::chmod(web.c_str(), 0777);
                   },
                   false},
        RecordCase{"run_script_others_can_change",
                   [](const RunitSupervisor&, const std::string& web, const std::string&, SupervisorText&) {
                       ::chmod((web + "/run").c_str(), 0775);
                   },
                   false}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

}  // namespace
