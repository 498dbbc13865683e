// One site deployed four times, as four renewals do: the server's
// certificate folder then holds only the sets that its configuration and the
// undo record's copies name, whatever server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ApacheSandbox.h"
#include "support/NginxSandbox.h"
#include "support/PackagedLayout.h"
#include "support/TestGatewaySite.h"

namespace {

using testsupport::Der;
using testsupport::PresentedCertificate;

// Fixture for the nginx case; the server, the gateway and the paths root_ and app_ come from
// NginxWithGateway.
class NginxFourRuns : public testsupport::NginxWithGateway {};

TEST_F(NginxFourRuns, CertificateFolderHoldsOnlyWhatTheConfigurationAndTheUndoRecordName) {
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    // Four deployments in a row; any run that fails to exit with code 0 stops the test and prints
    // its output.
    for (int i = 0; i < 4; ++i) {
        auto run = Demo("deploy", {"site.test"}, gateway_->Url());
        ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    }
    // The served certificate is compared as DER with the last one the gateway issued, so the final
    // run's set is the one in use.
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back()));
    // An empty result means every entry in sslcert is named somewhere under conf or the Backup
    // folder.
    EXPECT_EQ(testsupport::EntriesNamedByNone(root_ + "conf/sslcert", {root_ + "conf", app_ + "Config/Backup"}),
              std::vector<std::string>{});
}

class ApacheFourRuns : public testsupport::ApacheWithGateway {};

TEST_F(ApacheFourRuns, CertificateFolderHoldsOnlyWhatTheConfigurationAndTheUndoRecordName) {
    StartApache({{"conf/httpd.conf", apache_->BaseConf() + "Listen @HTTP@\nServerName site.test\n"
                                                           "DocumentRoot \"@ROOT@/htdocs\"\n"}});
    if (HasFatalFailure()) return;
    for (int i = 0; i < 4; ++i) {
        // Unlike the nginx runs, each run also passes --web-type with the value 1.
        auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "1"});
        ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    }
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back()));
    // The paths are built from the Apache sandbox's own root rather than from root_.
    const std::string root = apache_->Root();
    EXPECT_EQ(testsupport::EntriesNamedByNone(root + "conf/sslcert", {root + "conf", app_ + "Config/Backup"}),
              std::vector<std::string>{});
}

}  // namespace
