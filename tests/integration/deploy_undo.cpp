// An undo never leaves a running server down: what it would start passes the
// server's own test before the server is stopped, and when the server does
// not come back on the restored files, what served a moment before is put
// back and started again. The record never stays "under way" afterwards, and
// the backup copies stay for a later undo. Real nginx, local test gateway.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/FreePort.h"
#include "support/NginxSandbox.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Der;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;
using testsupport::WriteFileForTest;

constexpr const char* kWithOldHttps =
    "    server {\n        listen @HTTP@;\n        listen @HTTPS@ ssl;\n        server_name site.test;\n"
    "        ssl_certificate old/old.crt; ssl_certificate_key old/old.key;\n"
    "        location / { root html; index index.html; }\n    }\n"
    "    include extra/*.conf;\n";

class UndoNeverDown : public testsupport::NginxWithGateway {
protected:
    void SetUp() override {
        testsupport::NginxWithGateway::SetUp();
        const std::string caDir = testsupport::TestCaDir();
        ASSERT_FALSE(caDir.empty()) << "run inside scripts/testns";
        fs::create_directories(root_ + "conf/old");
        fs::create_directories(root_ + "conf/extra");
        testsupport::CopyFileForTest(caDir + "/server.crt", root_ + "conf/old/old.crt");
        testsupport::CopyFileForTest(caDir + "/server.key", root_ + "conf/old/old.key");
        StartNginx(kWithOldHttps);
        if (HasFatalFailure()) return;
        auto run = Demo("deploy", {"site.test"}, gateway_->Url());
        ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
        ASSERT_FALSE(gateway_->Issued().empty());
        deployed_ = ReadFileForTest(root_ + "conf/nginx.conf");
        ASSERT_NE(deployed_, original_);
    }

    std::string MasterPid() { return ReadFileForTest(root_ + "logs/nginx.pid"); }

    // The deployed configuration is what runs and is on disk, the record is
    // settled, and once the cause is gone an undo still works.
    void ExpectDeployedServingAndUndoLater(const std::string& undoOutput) {
        EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), deployed_);
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back())) << undoOutput;
        EXPECT_TRUE(ServesPlainSite());
        EXPECT_EQ(ReadFileForTest(app_ + "Config/Backup/Backup.xml").find("\"running\""), std::string::npos);
    }

    std::string deployed_;
};

struct BrokenCase {
    const char* name;
    const char* file;  // below the root, written after the deployment
    const char* text;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class RefusedUndo : public UndoNeverDown, public ::testing::WithParamInterface<BrokenCase> {};

// The configuration on disk breaks after the deployment in a file the undo
// does not restore: the server is not touched.
TEST_P(RefusedUndo, LeavesTheRunningServerAlone) {
    if (HasFatalFailure()) return;
    const BrokenCase& c = GetParam();
    const std::string before = ReadFileForTest(root_ + c.file);
    WriteFileForTest(root_ + c.file, c.text);
    const std::string master = MasterPid();

    auto undo = Demo("restore", {}, gateway_->Url());
    EXPECT_EQ(undo.exitCode, 1) << undo.output;
    EXPECT_NE(undo.output.find("refuses the restored configuration"), std::string::npos) << undo.output;
    EXPECT_EQ(MasterPid(), master) << "the server was restarted";
    ExpectDeployedServingAndUndoLater(undo.output);

    WriteFileForTest(root_ + c.file, before);
    auto again = Demo("restore", {}, gateway_->Url());
    EXPECT_TRUE(again.exited && again.exitCode == 0) << again.output;
    EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
    EXPECT_TRUE(ServesPlainSite());
}

INSTANTIATE_TEST_SUITE_P(
    Broken, RefusedUndo,
    ::testing::Values(BrokenCase{"included_file", "conf/extra/site.conf", "this is not nginx;\n"},
                      BrokenCase{"restored_certificate_not_one", "conf/old/old.crt", "not a certificate\n"}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// The restored configuration passes nginx's test but cannot start (a port it
// names is taken meanwhile): the deployed configuration comes back and runs.
TEST_F(UndoNeverDown, FailedStartBringsBackWhatServed) {
    if (HasFatalFailure()) return;
    const std::string copy = app_ + "Config/Backup/nginx.conf";
    std::string saved = ReadFileForTest(copy);
    ASSERT_FALSE(saved.empty());
    const std::string block = "    server { listen " + std::to_string(altPort_) + "; server_name alt.test; }\n";
    saved.insert(saved.rfind('}'), block);
    WriteFileForTest(copy, saved);
    auto blocker = std::make_unique<testsupport::HeldPort>(altPort_);
    auto undo = Demo("restore", {}, gateway_->Url());
    blocker.reset();
    EXPECT_EQ(undo.exitCode, 1) << undo.output;
    EXPECT_NE(undo.output.find("the configuration that served before the undo was put back"), std::string::npos)
        << undo.output;
    ExpectDeployedServingAndUndoLater(undo.output);
    EXPECT_EQ(ReadFileForTest(copy), saved) << "the backup copy is kept for the next undo";
}

}  // namespace
