// What a gateway gone bad sends must never reach the web server: each hostile
// answer makes the deployment fail before anything is installed, leaves the
// state files well-formed and small, and the next honest run succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/NginxSandbox.h"
#include "support/TestGateway.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Der;
using testsupport::Hostile;
using testsupport::NginxSandbox;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;

// One hostile answer of the gateway, and the text the refused deployment has to print.
struct HostileCase {
    const char* name;
    Hostile hostile;
    // When set, the gateway keeps deferring the issue instead of sending a bad answer.
    bool endlessDefer;
    // Only a piece of the failure text; it is looked for anywhere in the output.
    const char* failure;  // part of the failure text
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Adds to the sandbox fixture a check on the XML state files.
class HostileGateway : public testsupport::NginxWithGateway, public ::testing::WithParamInterface<HostileCase> {
protected:
    // xmllint's verdict, the strictest reader at hand.
    bool WellFormed(const std::string& path) {
        // With --noout, xmllint prints nothing for a sound file, so its exit code alone is the
        // verdict; it gets 20 seconds.
        auto r = platform::RunCommand({"/usr/bin/xmllint", "--noout", path}, std::chrono::seconds(20));
        return r.exited && r.exitCode == 0;
    }
};

TEST_P(HostileGateway, IsRefusedAndTheNextHonestRunSucceeds) {
    const HostileCase& c = GetParam();
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    // Set before the deployment starts, so every answer of this run carries the fault.
    gateway_->SetHostile(c.hostile);
    if (c.endlessDefer) {
        // The gateway asks for a million deferrals, while the settings cap waiting at 0.00005
        // days, about 4.3 seconds (0.00005 × 86400), so the run has to give up on its own.
        gateway_->SetDefer(1000000);
        WriteSettings("<deferLimitDays>0.00005</deferLimitDays>");
    }

    auto bad = Demo("deploy", {"site.test"}, gateway_->Url());
    EXPECT_TRUE(bad.exited) << bad.output;
    // Exit code 1 is a failure the program reports, not a crash or a kill.
    EXPECT_EQ(bad.exitCode, 1) << bad.output;
    EXPECT_NE(bad.output.find(c.failure), std::string::npos) << bad.output;
    // Nothing installed: configuration, certificate folder and server as before.
    EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
    // With an error code, a missing certificate folder yields no entries instead of throwing; any
    // entry found fails the test.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ + "conf/sslcert", ec)) {
        ADD_FAILURE() << "left in the certificate folder: " << entry.path();
    }
    EXPECT_TRUE(ServesPlainSite());
    // An empty result means that nothing is presented over HTTPS for site.test.
    EXPECT_TRUE(PresentedCertificate(httpsPort_, "site.test").empty());
    const std::string trace = app_ + "Config/Trace.xml";
    EXPECT_TRUE(WellFormed(trace)) << ReadFileForTest(trace).substr(0, 2000);
    // file_size returns -1 on error, so a missing trace fails here too; the 64 KiB cap shows a 100
    // MB body or a 1 MB nonce was not copied into it.
    EXPECT_LT(fs::file_size(trace, ec), 65536u);

    // Both faults are cleared; the short deferral limit written earlier stays, which does no harm
    // now that no deferral comes.
    gateway_->SetHostile(Hostile::None);
    gateway_->SetDefer(0);
    auto good = Demo("deploy", {"site.test"}, gateway_->Url());
    ASSERT_TRUE(good.exited && good.exitCode == 0) << good.output;
    ASSERT_FALSE(gateway_->Issued().empty());
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back()));
    // The honest run must leave the trace readable as well.
    EXPECT_TRUE(WellFormed(trace));
}

// endless_defer keeps honest answers and fails only through its deferrals.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostileGateway,
    ::testing::Values(HostileCase{"wrong_name", Hostile::WrongName, false, "does not name site.test"},
                      HostileCase{"expired", Hostile::Expired, false, "has expired"},
                      HostileCase{"not_yet_valid", Hostile::NotYetValid, false, "not valid yet"},
                      HostileCase{"body_of_100_MB", Hostile::HugeBody, false, "communication failed"},
                      HostileCase{"nonce_of_1_MB", Hostile::HugeNonce, false, "cannot be used"},
                      HostileCase{"control_characters", Hostile::ControlChars, false, "cannot be used"},
                      HostileCase{"endless_defer", Hostile::None, true, "deferred the issue"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// A renewal: the site already serves a certificate of this gateway over
// HTTPS, and the domain check goes through it.
TEST_F(HostileGateway, SecondDeploymentRenewsTheCertificate) {
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    auto first = Demo("deploy", {"site.test"}, gateway_->Url());
    ASSERT_TRUE(first.exited && first.exitCode == 0) << first.output;
    const std::string firstCert = Der(PresentedCertificate(httpsPort_, "site.test"));
    ASSERT_FALSE(firstCert.empty());

    // The second run's domain check goes through HTTPS, where the first run's certificate is
    // already served.
    auto second = Demo("deploy", {"site.test"}, gateway_->Url());
    ASSERT_TRUE(second.exited && second.exitCode == 0) << second.output;
    ASSERT_EQ(gateway_->Issued().size(), 2u);
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back()));
    // The new certificate must differ from the first, which shows it was really replaced.
    EXPECT_NE(Der(PresentedCertificate(httpsPort_, "site.test")), firstCert);
    std::string output;
    // nginx's output is shown when it rejects the configuration.
    EXPECT_TRUE(ConfigAccepted(&output)) << output;
}

}  // namespace
