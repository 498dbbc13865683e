#include "support/RedirectingSite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "support/PackagedLayout.h"
#include "support/ServerChecks.h"

namespace testsupport {

using namespace std::chrono_literals;

bool MakeSelfSigned(const std::string& folder, const std::string& name, std::string* why) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    auto made = platform::RunCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                      folder + "/self.key", "-out", folder + "/self.crt", "-subj", "/CN=" + name,
                                      "-days", "2"},
                                     60s);
    if (made.exited && made.exitCode == 0) return true;
    if (why) *why = made.output;
    return false;
}

void CheckRedirectingSite(const RedirectingSiteRun& run, const TestGateway& gateway) {
    const auto etcBefore = TreeSnapshot(run.tree);
    // What the sites serve: the domain check's files come and go.
    const TreesWatch served(run.served);
    auto servedChanges = [&]() { return served.Changes(); };
    // What each name answers over HTTP, which the deployment must keep.
    auto plainAnswers = [&]() {
        std::string answers;
        for (const std::string& d : run.domains) {
            answers += d + ": " + std::to_string(Get("http://" + d + "/").status) + "\n";
        }
        return answers;
    };
    const std::string answeredBefore = plainAnswers();

    if (!run.refused.empty()) {
        auto result = run.deploy();
        EXPECT_FALSE(result.exited && result.exitCode == 0) << result.output;
        for (const std::string& piece : run.refused) {
            EXPECT_NE(result.output.find(piece), std::string::npos) << piece << "\n" << result.output;
        }
        EXPECT_EQ(gateway.Count("authorizationRequest"), 0);
        EXPECT_EQ(TreeDifferences(etcBefore, TreeSnapshot(run.tree)), "");
        EXPECT_EQ(servedChanges(), "");
        EXPECT_EQ(plainAnswers(), answeredBefore);
        return;
    }
    std::map<std::string, std::string> etcDeployed;
    for (const char* round : {"deployment", "renewal"}) {
        SCOPED_TRACE(round);
        const std::size_t issuedBefore = gateway.Issued().size();
        const int verifiedBefore = gateway.Count("authorizationRequest");
        auto result = run.deploy();
        ASSERT_TRUE(result.exited && result.exitCode == 0) << result.output;
        ASSERT_EQ(gateway.Issued().size(), issuedBefore + 1);
        const std::string issued = Der(gateway.Issued().back());
        for (const std::string& d : run.domains) {
            EXPECT_EQ(Der(PresentedCertificate(443, d)), issued) << d;
        }
        EXPECT_EQ(plainAnswers(), answeredBefore);
        auto test = platform::RunCommand(run.configTest, 20s);
        EXPECT_TRUE(test.exited && test.exitCode == 0) << test.output;
        EXPECT_EQ(servedChanges(), "");
        // The renewal checks the domains again, through the redirects.
        EXPECT_EQ(gateway.Count("authorizationRequest"), verifiedBefore + 1);
        if (etcDeployed.empty()) etcDeployed = TreeSnapshot(run.tree);
    }
    // Only the last backup is kept: the undo of the renewal brings back the
    // first deployment, byte for byte, and its certificate.
    auto undo = run.undo();
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(TreeDifferences(etcDeployed, TreeSnapshot(run.tree)), "");
    for (const std::string& d : run.domains) {
        EXPECT_EQ(Der(PresentedCertificate(443, d)), Der(gateway.Issued().front())) << d;
    }
    EXPECT_EQ(plainAnswers(), answeredBefore);
}

}  // namespace testsupport
