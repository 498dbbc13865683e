// The domain check's file (auth/auth.txt in the site's folder) and the auth/
// folder made for it, against a real nginx and the local test gateway: gone
// after every ending of a run but a deferred issue, which keeps them for the
// gateway until the run that ends the issue; a killed run's leftover goes
// with the next run or an undo, of either program. What the administrator
// had there, or changed since, stays.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/NginxSandbox.h"
#include "support/TestGatewaySite.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileForTest;
using testsupport::WriteFileForTest;

struct Ending {
    const char* name;
    std::string refused{};        // the request the gateway answers with an error
    std::string killedAt{};       // the request during which the run is killed
    bool deferredPastLimit = false;
    bool adminFolder = false;     // auth/ with a file of the administrator's was there before
    bool byService = false;       // the first run is the renewal service's
    bool editLeftover = false;    // the administrator writes the leftover file afterwards
    std::string then{};           // "deploy" or "undo" after the first run
    bool leftAfterRun = false;    // auth/auth.txt is there after the first run
    bool leftAtEnd = false;       // ... and after `then`
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class VerifyFileEnding : public testsupport::NginxWithGateway, public ::testing::WithParamInterface<Ending> {
protected:
    std::string AuthFile() const { return root_ + "html/auth/auth.txt"; }
};

TEST_P(VerifyFileEnding, LeavesNothingOfOursButForADeferredIssue) {
    const Ending& c = GetParam();
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    if (c.adminFolder) {
        fs::create_directories(root_ + "html/auth");
        WriteFileForTest(root_ + "html/auth/keep.txt", "the administrator's\n");
    }
    const std::string service = c.byService ? MakeAppFolder("machine/var/lib/kestrane") : "";
    if (c.then == "undo") {
        // Something to undo.
        auto first = Demo("deploy", {"site.test"}, gateway_->Url());
        ASSERT_TRUE(first.exited && first.exitCode == 0) << first.output;
        gateway_->ClearExchanges();
    }

    if (!c.refused.empty()) {
        testsupport::GatewayFault fault;
        fault.on = c.refused;
        fault.code = "refused";
        gateway_->AddFault(fault);
    }
    if (c.deferredPastLimit) {
        gateway_->SetDefer(1000000);
        WriteSettings("<deferLimitDays>0.00005</deferLimitDays>");
    }
    if (!c.killedAt.empty()) {
        testsupport::GatewayFault stall;
        stall.on = c.killedAt;
        stall.kind = testsupport::FaultKind::Stall;
        gateway_->AddFault(stall);
        testsupport::GatewayChild child =
            testsupport::SpawnWithOutput(DemoArgv("deploy", {"site.test"}, gateway_->Url(), service));
        const bool reached = gateway_->WaitFor(c.killedAt, 1, std::chrono::seconds(90));
        ::kill(child.pid, SIGKILL);
        const std::string output = testsupport::ReadRest(child);
        testsupport::WaitExit(child);
        gateway_->ReleaseStalled();
        ASSERT_TRUE(reached) << output;
    } else {
        auto run = Demo("deploy", {"site.test"}, gateway_->Url(), service);
        EXPECT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.exitCode == 0, c.refused.empty() && !c.deferredPastLimit) << run.output;
    }
    EXPECT_EQ(fs::exists(AuthFile()), c.leftAfterRun);
    if (c.editLeftover) WriteFileForTest(AuthFile(), "the administrator's own proof\n");

    gateway_->ClearFaults();
    gateway_->SetDefer(0);
    if (c.then == "deploy") {
        auto again = Demo("deploy", {"site.test"}, gateway_->Url());
        EXPECT_TRUE(again.exited && again.exitCode == 0) << again.output;
    } else if (c.then == "undo") {
        auto undo = Demo("restore", {}, gateway_->Url());
        EXPECT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
        EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
    }
    EXPECT_EQ(fs::exists(AuthFile()), c.leftAtEnd);
    EXPECT_EQ(fs::exists(root_ + "html/auth"), c.adminFolder || c.leftAtEnd) << "the auth/ folder";
    if (c.adminFolder) EXPECT_EQ(ReadFileForTest(root_ + "html/auth/keep.txt"), "the administrator's\n");
    if (c.editLeftover) EXPECT_EQ(ReadFileForTest(AuthFile()), "the administrator's own proof\n");
    EXPECT_TRUE(ServesPlainSite());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, VerifyFileEnding,
    ::testing::Values(
        Ending{.name = "issued_the_administrators_folder_stays", .adminFolder = true},
        Ending{.name = "gateway_refuses_the_domain_check", .refused = "authorizationRequest"},
        Ending{.name = "gateway_refuses_the_request_the_administrators_folder_stays",
               .refused = "certificateRequest", .adminFolder = true},
        Ending{.name = "deferred_past_the_limit_kept_until_the_issue_ends", .deferredPastLimit = true,
               .then = "deploy", .leftAfterRun = true},
        Ending{.name = "killed_during_the_check_then_undo", .killedAt = "authorizationRequest", .then = "undo",
               .leftAfterRun = true},
        Ending{.name = "killed_during_the_check_then_the_next_run", .killedAt = "authorizationRequest",
               .then = "deploy", .leftAfterRun = true},
        Ending{.name = "killed_during_the_request_the_changed_leftover_stays", .killedAt = "certificateRequest",
               .editLeftover = true, .then = "undo", .leftAfterRun = true, .leftAtEnd = true},
        Ending{.name = "renewal_service_killed_then_undone_in_vantreo", .killedAt = "authorizationRequest",
               .byService = true, .then = "undo", .leftAfterRun = true}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

}  // namespace
