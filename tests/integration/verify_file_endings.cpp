// The domain check's file (auth/auth.txt in the site's folder) and the auth/
// folder made for it, against a real nginx and the local test gateway: gone
// after every ending of a run but a deferred issue, which keeps them for the
// gateway until the run that ends the issue; a killed run's leftover goes
// with the next run or an undo, of either program. What the administrator
// had there, or changed since, stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/NginxSandbox.h"
#include "support/SiteOwner.h"
#include "support/TestGatewaySite.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileForTest;
using testsupport::SiteOwner;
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

// The site's folder belongs to its owner, a real unprivileged user, whose
// own auth/ and auth.txt (made before a run, or after a killed run in place
// of ours) stay theirs: nothing of theirs is removed, and their file has its
// own content, owner and mode back after the gateway's check.
struct OwnerMove {
    const char* name;
    bool folderFirst = false;      // the owner made auth/ before the run
    bool fileFirst = false;        // ... and auth/auth.txt with their own content
    bool afterKilledRun = false;   // the owner replaced a killed run's leftover auth/ with their own
};

void PrintTo(const OwnerMove& c, std::ostream* os) { *os << c.name; }

class VerifyFileSiteOwner : public testsupport::NginxWithGateway, public ::testing::WithParamInterface<OwnerMove> {};

TEST_P(VerifyFileSiteOwner, NothingOfTheOwnersIsRemovedOrLeftChanged) {
    const OwnerMove& c = GetParam();
    const std::optional<SiteOwner> owner = SiteOwner::Find();
    if (!owner) GTEST_SKIP() << "acting as the site's owner needs root and the user nobody";
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    const std::string html = root_ + "html/";
    const std::string auth = html + "auth";
    const std::string file = auth + "/auth.txt";
    const std::string owners = "the site owner's own file\n";
    ASSERT_EQ(::chown(html.c_str(), owner->uid, owner->gid), 0);
    const auto makeOwn = [&] {
        return owner->Do([&] {
            return ::mkdir(auth.c_str(), 0755) == 0 && (!c.fileFirst || SiteOwner::WriteFile(file, owners, 0644));
        });
    };
    if (c.folderFirst) {
        ASSERT_TRUE(makeOwn());
    }
    if (c.afterKilledRun) {
        testsupport::GatewayFault stall;
        stall.on = "authorizationRequest";
        stall.kind = testsupport::FaultKind::Stall;
        gateway_->AddFault(stall);
        testsupport::GatewayChild child = testsupport::SpawnWithOutput(DemoArgv("deploy", {"site.test"}, gateway_->Url()));
        const bool reached = gateway_->WaitFor("authorizationRequest", 1, std::chrono::seconds(90));
        ::kill(child.pid, SIGKILL);
        const std::string output = testsupport::ReadRest(child);
        testsupport::WaitExit(child);
        gateway_->ReleaseStalled();
        gateway_->ClearFaults();
        ASSERT_TRUE(reached) << output;
        ASSERT_TRUE(fs::exists(file)) << "the killed run's proof";
        ASSERT_TRUE(owner->Do([&] { return ::rename(auth.c_str(), (html + "ours").c_str()) == 0; }));
        ASSERT_TRUE(makeOwn());
    }

    auto run = Demo("deploy", {"site.test"}, gateway_->Url());
    EXPECT_TRUE(run.exited && run.exitCode == 0) << run.output;

    struct stat st {};
    ASSERT_EQ(::lstat(auth.c_str(), &st), 0) << "the owner's auth/ stays";
    EXPECT_EQ(st.st_uid, owner->uid);
    if (c.fileFirst) {
        ASSERT_EQ(::lstat(file.c_str(), &st), 0) << "the owner's auth.txt stays";
        EXPECT_EQ(ReadFileForTest(file), owners) << "with its own content back";
        EXPECT_EQ(st.st_uid, owner->uid);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "our proof in the owner's folder goes";
    }
    EXPECT_TRUE(ServesPlainSite());
}

INSTANTIATE_TEST_SUITE_P(
    Moves, VerifyFileSiteOwner,
    ::testing::Values(OwnerMove{.name = "owner_made_auth_first", .folderFirst = true},
                      OwnerMove{.name = "owner_made_auth_txt_first", .folderFirst = true, .fileFirst = true},
                      OwnerMove{.name = "owner_replaced_a_killed_runs_leftover", .fileFirst = true,
                                .afterKilledRun = true}),
    [](const ::testing::TestParamInfo<OwnerMove>& info) { return std::string(info.param.name); });

}  // namespace
