// The same deployment into a real nginx run again on what the first one left,
// as a renewal or a repeated click does: it must plan the same names and
// succeed, and its undo must go back to what the first run left. A run that
// fails must leave the undo going back to before the last deployment that
// succeeded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/NginxSandbox.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Der;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;
using testsupport::WriteFileForTest;

struct TwiceCase {
    const char* name;
    std::string servers;  // inside the http block; @HTTP@, @HTTPS@ are ports
    std::vector<std::pair<std::string, std::string>> files{};  // more files below the server's root
};

void PrintTo(const TwiceCase& c, std::ostream* os) { *os << c.name; }

// The test CA's pair as conf/old/old.crt and .key below root.
bool PlaceOldPair(const std::string& root) {
    const std::string caDir = testsupport::TestCaDir();
    if (caDir.empty()) return false;
    fs::create_directories(root + "conf/old");
    testsupport::CopyFileForTest(caDir + "/server.crt", root + "conf/old/old.crt");
    testsupport::CopyFileForTest(caDir + "/server.key", root + "conf/old/old.key");
    return true;
}

// b.test is named by a plain block among other names, and by a TLS block of
// its own: the first run certifies its www twin with it and names the twin in
// the TLS block.
const std::string kPlainBlock =
    "    server { listen @HTTP@; server_name site.test b.test x.test; root html; }\n";

class NginxDeployTwice : public testsupport::NginxWithGateway, public ::testing::WithParamInterface<TwiceCase> {
protected:
    NginxDeployTwice() { confFiles_.insert(GetParam().files.begin(), GetParam().files.end()); }
};

TEST_P(NginxDeployTwice, SecondRunPlansTheSameNamesAndItsUndoGoesBackToTheFirst) {
    const TwiceCase& c = GetParam();
    ASSERT_TRUE(PlaceOldPair(root_)) << "run inside scripts/testns";
    StartNginx(c.servers);
    if (HasFatalFailure()) return;

    auto first = Demo("deploy", {"b.test"}, gateway_->Url());
    ASSERT_TRUE(first.exited && first.exitCode == 0) << first.output;
    ASSERT_EQ(gateway_->Issued().size(), 1u);
    const std::string issuedFirst = Der(gateway_->Issued().back());
    for (const char* name : {"b.test", "www.b.test"}) {
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, name)), issuedFirst) << name;
    }
    const std::string afterFirst = ReadFileForTest(root_ + "conf/nginx.conf");

    auto second = Demo("deploy", {"b.test"}, gateway_->Url());
    ASSERT_TRUE(second.exited && second.exitCode == 0) << second.output;
    ASSERT_EQ(gateway_->Issued().size(), 2u);
    const std::string issuedSecond = Der(gateway_->Issued().back());
    for (const char* name : {"b.test", "www.b.test"}) {
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, name)), issuedSecond) << name;
    }
    EXPECT_TRUE(ConfigAccepted());

    auto undo = Demo("restore", {}, gateway_->Url());
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), afterFirst);
    for (const char* name : {"b.test", "www.b.test"}) {
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, name)), issuedFirst) << name;
    }
    EXPECT_TRUE(ServesPlainSite());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, NginxDeployTwice,
    ::testing::Values(
        TwiceCase{"plain_layout",
                  kPlainBlock + "    server { listen @HTTPS@ ssl; server_name b.test; root html;\n"
                                "             ssl_certificate old/old.crt; ssl_certificate_key old/old.key; }\n"},
        // The certificate lines in a snippet another TLS site shares: the
        // snippet stays as it is, the block gets lines of its own.
        TwiceCase{"certificate_in_a_shared_snippet",
                  kPlainBlock + "    server { listen @HTTPS@ ssl; server_name b.test; root html;\n"
                                "             include old/cert.conf; }\n"
                                "    server { listen @HTTPS@ ssl; server_name other.test; root html;\n"
                                "             include old/cert.conf; }\n",
                  {{"conf/old/cert.conf", "ssl_certificate old/old.crt;\nssl_certificate_key old/old.key;\n"}}}),
    [](const ::testing::TestParamInfo<TwiceCase>& info) { return std::string(info.param.name); });

// How a second run, after a first that succeeded, comes to nothing.
struct FailedRun {
    const char* name;
    std::string killAt;  // ended there without warning; else refused after its restart
};

void PrintTo(const FailedRun& c, std::ostream* os) { *os << c.name; }

class NginxFailedRunUndo : public testsupport::NginxWithGateway, public ::testing::WithParamInterface<FailedRun> {};

// Put back after its restart (another TLS block answers the name first on
// 127.0.0.1), or killed with nginx stopped and repaired by the undo: the undo
// then still goes back to before the first run, the one that succeeded.
TEST_P(NginxFailedRunUndo, UndoGoesBackToBeforeTheLastSuccess) {
    const FailedRun& c = GetParam();
    ASSERT_TRUE(PlaceOldPair(root_)) << "run inside scripts/testns";
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;

    auto first = Demo("deploy", {"site.test"}, gateway_->Url());
    ASSERT_TRUE(first.exited && first.exitCode == 0) << first.output;

    std::string conf = ReadFileForTest(root_ + "conf/nginx.conf");
    if (c.killAt.empty()) {
        const std::size_t end = conf.rfind('}');
        ASSERT_NE(end, std::string::npos);
        conf.insert(end, WithPorts("    server { listen 127.0.0.1:@HTTPS@ ssl; server_name other.test; root html;\n"
                                   "             ssl_certificate old/old.crt; ssl_certificate_key old/old.key; }\n"));
        WriteFileForTest(root_ + "conf/nginx.conf", conf);
    }
    auto second = c.killAt.empty() ? Demo("deploy", {"site.test"}, gateway_->Url())
                                   : Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--kill-at", c.killAt});
    ASSERT_FALSE(second.exited && second.exitCode == 0) << second.output;
    if (c.killAt.empty()) {
        EXPECT_NE(second.output.find("was put back and the web server runs on it"), std::string::npos)
            << second.output;
        EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), conf);
    }

    auto undo = Demo("restore", {}, gateway_->Url());
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
    EXPECT_TRUE(ServesPlainSite());
    EXPECT_FALSE(fs::exists(root_ + "conf/sslcert")) << "the deployments' certificate files were left";
}

INSTANTIATE_TEST_SUITE_P(Ways, NginxFailedRunUndo,
                         ::testing::Values(FailedRun{"put_back_after_its_restart", ""},
                                           FailedRun{"killed_with_nginx_stopped", "after-stop"}),
                         [](const ::testing::TestParamInfo<FailedRun>& info) { return std::string(info.param.name); });

}  // namespace
