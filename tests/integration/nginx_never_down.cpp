// The web server is never left down by a deployment: a configuration nginx
// refuses is taken back before the server is touched, a start that fails puts
// the old configuration back and starts it, a run killed at any point of the
// restart is repaired by the next run or undo, and two runs at once do not
// break each other. Each case ends with nginx serving, nginx.conf the old or
// the new file, and a working undo.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/NginxSandbox.h"
#include "support/PackagedLayout.h"
#include "support/TestGatewaySite.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Der;
using testsupport::NginxWithGateway;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;
using testsupport::TreeDifferences;
using testsupport::TreeSnapshot;
using testsupport::WriteFileForTest;

class NeverDown : public NginxWithGateway {
protected:
    std::string MasterPid() { return ReadFileForTest(root_ + "logs/nginx.pid"); }

    // The undo of the last deployment brings back the original file and the
    // server answers on it.
    void ExpectUndoWorks(const std::string& app = "") {
        auto undo = Demo("restore", {}, gateway_->Url(), app);
        EXPECT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
        EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
        EXPECT_TRUE(ServesPlainSite());
        std::string output;
        EXPECT_TRUE(ConfigAccepted(&output)) << output;
    }

    void ExpectNoLeftovers() {
        for (const char* dir : {"conf", "conf/sslcert"}) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(root_ + dir, ec)) {
                EXPECT_EQ(e.path().filename().string().find(".vantreo-tmp."), std::string::npos) << e.path();
            }
        }
    }
};

// An http-level directive in an included file makes the edited configuration
// invalid ("duplicate"): nginx -t refuses it, so the server is never stopped.
TEST_F(NeverDown, RefusedConfigurationIsTakenBackBeforeTheServerIsTouched) {
    fs::create_directories(root_ + "conf");
    WriteFileForTest(root_ + "conf/extra.conf", "server_names_hash_bucket_size 64;\n");
    StartNginx(std::string(testsupport::kSiteTestBlock) + "    include extra.conf;\n");
    if (HasFatalFailure()) return;
    const std::string master = MasterPid();

    auto run = Demo("deploy", {"site.test"}, gateway_->Url());
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("refuses the new configuration"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
    EXPECT_EQ(MasterPid(), master) << "the server was restarted";
    EXPECT_TRUE(ServesPlainSite());
    ExpectUndoWorks();
    ExpectNoLeftovers();
}

// The HTTPS port is taken by another program once the deployment has looked
// at the server: nginx accepts the configuration but cannot bind, and the
// deployment puts the old configuration back and starts it.
TEST_F(NeverDown, FailedStartRestoresAndRestartsTheOldConfiguration) {
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    const auto confBefore = TreeSnapshot(root_ + "conf");
    testsupport::GatewayChild child =
        testsupport::SpawnWithOutput(DemoArgv("deploy", {"site.test"}, gateway_->Url()));
    std::string seen;
    for (std::string line = testsupport::ReadLine(child); ; line = testsupport::ReadLine(child)) {
        seen += line + "\n";
        if (line.rfind("sites:", 0) == 0 || line.empty()) break;
    }
    const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(httpsPort_));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << seen;
    ASSERT_EQ(listen(blocker, 4), 0);
    const std::string output = seen + testsupport::ReadRest(child);
    EXPECT_EQ(testsupport::WaitExit(child), 1) << output;
    EXPECT_NE(output.find("the previous configuration was put back"), std::string::npos) << output;
    EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
    // The certificate the failed run wrote went with it.
    EXPECT_EQ(TreeDifferences(confBefore, TreeSnapshot(root_ + "conf")), "");
    EXPECT_TRUE(ServesPlainSite());
    close(blocker);
    ExpectUndoWorks();
    ExpectNoLeftovers();
}

// The server dies as soon as it is up on the new configuration, with nothing
// to start it again: its absence fails the run, which puts the old
// configuration back and starts it.
TEST_F(NeverDown, ServerThatDiesRightAfterItsStartIsRolledBack) {
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    const auto confBefore = TreeSnapshot(root_ + "conf");
    auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--kill-at", "server-after-start"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("has ended"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("the previous configuration was put back"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
    EXPECT_EQ(TreeDifferences(confBefore, TreeSnapshot(root_ + "conf")), "");
    EXPECT_TRUE(ServesPlainSite());
    ExpectUndoWorks();
    ExpectNoLeftovers();
}

struct KillCase {
    const char* at;    // where the deployment is killed
    bool thenDeploy;   // the next run deploys again (else it is an undo)
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.at << (c.thenDeploy ? "+deploy" : "+undo"); }

class KilledRun : public NeverDown, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledRun, IsRepairedByTheNextRunOrUndo) {
    const KillCase& c = GetParam();
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    auto killed = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--kill-at", c.at});
    ASSERT_TRUE(killed.exited) << killed.output;
    ASSERT_EQ(killed.exitCode, -1) << "the run was not killed: " << killed.output;

    if (c.thenDeploy) {
        auto again = Demo("deploy", {"site.test"}, gateway_->Url());
        ASSERT_TRUE(again.exited && again.exitCode == 0) << again.output;
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back()));
        EXPECT_TRUE(ServesPlainSite());
    }
    ExpectUndoWorks();
    ExpectNoLeftovers();
}

INSTANTIATE_TEST_SUITE_P(Points, KilledRun,
                         ::testing::Values(KillCase{"before-stop", true}, KillCase{"before-stop", false},
                                           KillCase{"after-stop", true}, KillCase{"after-stop", false},
                                           KillCase{"after-start", true}, KillCase{"after-start", false}),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                             std::string name = std::string(info.param.at) + (info.param.thenDeploy ? "_deploy" : "_undo");
                             for (char& ch : name) ch = ch == '-' ? '_' : ch;
                             return name;
                         });

// Killed at instants nobody chose: whatever the instant, the next run or undo
// finds a server it can bring back and leaves it serving.
TEST_F(NeverDown, KilledAtRandomInstantsIsAlwaysRepaired) {
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    std::srand(static_cast<unsigned>(::getpid()));
    for (int round = 0; round < 6; ++round) {
        const int delayMs = 100 + std::rand() % 1200;
        SCOPED_TRACE("killed after " + std::to_string(delayMs) + " ms");
        testsupport::GatewayChild child =
            testsupport::SpawnWithOutput(DemoArgv("deploy", {"site.test"}, gateway_->Url()));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(child.pid, SIGKILL);
        testsupport::ReadRest(child);
        testsupport::WaitExit(child);
        // Whether the run was cut short or had finished, its undo brings back
        // the original configuration, and a new deployment then works.
        ExpectUndoWorks();
        ExpectNoLeftovers();
        if (round % 2 == 0) {
            auto again = Demo("deploy", {"site.test"}, gateway_->Url());
            ASSERT_TRUE(again.exited && again.exitCode == 0) << again.output;
            EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back()));
            ExpectUndoWorks();
        }
        if (HasFatalFailure()) return;
    }
}

// Vantreo and the renewal service deploy at the same moment, each from its
// own folder: one waits for the other and then finds the configuration
// changed; nothing breaks and the one that deployed can undo.
TEST_F(NeverDown, TwoRunsAtOnceAreSerialised) {
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    const std::string service = MakeAppFolder("service");
    testsupport::GatewayChild a = testsupport::SpawnWithOutput(DemoArgv("deploy", {"site.test"}, gateway_->Url()));
    testsupport::GatewayChild b =
        testsupport::SpawnWithOutput(DemoArgv("deploy", {"site.test"}, gateway_->Url(), service));
    const std::string outA = testsupport::ReadRest(a), outB = testsupport::ReadRest(b);
    const int exitA = testsupport::WaitExit(a), exitB = testsupport::WaitExit(b);
    ASSERT_TRUE((exitA == 0) != (exitB == 0)) << outA << "\n----\n" << outB;
    const std::string& loser = exitA == 0 ? outB : outA;
    EXPECT_TRUE(loser.find("changed while this deployment waited") != std::string::npos ||
                loser.find("another deployment is running") != std::string::npos)
        << loser;
    EXPECT_TRUE(ServesPlainSite());
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back()));
    std::string output;
    EXPECT_TRUE(ConfigAccepted(&output)) << output;
    ExpectUndoWorks(exitA == 0 ? "" : service);
}

}  // namespace
