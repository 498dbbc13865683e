// Our older certificate sets go once a deployment is served: after three
// deployments into a real nginx only the set the configuration in force
// names and the set the backup copy names are left, with the
// administrator's own file beside them; the undo then serves the restored
// certificate from the files that were kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/NginxSandbox.h"
#include "support/TestGatewaySite.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileForTest;
using testsupport::WriteFileForTest;

using CertSets = testsupport::NginxWithGateway;

std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(CertSets, OnlyNamedSetsStayAndTheUndoServesTheKeptOne) {
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    const std::string certs = root_ + "conf/sslcert/";
    // Sets that earlier runs left behind, named by nothing any more.
    fs::create_directories(certs);
    for (const char* old : {"site.test(5).crt", "site.test(5).key", "NorvaneSSLCertificate(2).crt",
                            "NorvaneSSLCertificate(2).key", "www.site.test.pfx"})
        WriteFileForTest(certs + old, "old\n");
    for (int i = 0; i < 3; ++i) {
        auto run = Demo("deploy", {"site.test"}, gateway_->Url());
        ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
        // The administrator keeps a file of his own in the folder.
        if (i == 0) WriteFileForTest(certs + "site.test.pem.orig", "mine\n");
    }
    ASSERT_EQ(gateway_->Issued().size(), 3u);
    const std::string conf = ReadFileForTest(root_ + "conf/nginx.conf");
    const std::vector<std::string> left = Listing(certs);
    // Each run takes a name no file in the folder mentions (a set on disk may
    // be what a backup copy, and so an undo, names): site.test(1) beside the
    // old www.site.test.pfx, then site.test, then site.test(2).
    ASSERT_NE(conf.find("sslcert/site.test(2).crt"), std::string::npos) << conf;
    const std::vector<std::string> expected{"site.test(2).crt", "site.test(2).key", "site.test.crt",
                                            "site.test.key", "site.test.pem.orig"};
    EXPECT_EQ(left, expected);
    EXPECT_EQ(testsupport::Der(testsupport::PresentedCertificate(httpsPort_, "site.test")), testsupport::Der(gateway_->Issued()[2]));

    auto undo = Demo("restore", {}, gateway_->Url());
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_NE(ReadFileForTest(root_ + "conf/nginx.conf").find("sslcert/site.test.crt"), std::string::npos);
    EXPECT_EQ(testsupport::Der(testsupport::PresentedCertificate(httpsPort_, "site.test")), testsupport::Der(gateway_->Issued()[1]));
    EXPECT_TRUE(ServesPlainSite());
}

}  // namespace
