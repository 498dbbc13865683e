/*
 * Drives one deployment that must fail or be refused and checks with gtest that it left no trace.
 * Both functions first snapshot the run's trees and what the domain serves, then call the run's
 * deploy closure, then compare against those snapshots. CheckFailedRun expects the failure to come
 * after the gateway issued a certificate. CheckRefusedInForce expects exit code 1 before any
 * gateway exchange, the same process still listening on port 80, and a following undo that reports
 * nothing to undo and also changes nothing.
 */
#include "support/FailedRunCheck.h"

#include <gtest/gtest.h>

#include <map>

#include "support/PackagedLayout.h"
#include "support/ServerChecks.h"
#include "support/TestHttpsServer.h"

namespace testsupport {

void CheckFailedRun(const FailedRun& run, const TestGateway& gateway) {
    std::vector<std::map<std::string, std::string>> before;
    for (const std::string& tree : run.trees) before.push_back(TreeSnapshot(tree));
    // Taken before the run, so the last check shows that the certificate presented on 443 is byte
    // for byte what it was.
    const std::string presented = Der(PresentedCertificate(443, run.domain));
    const Fetch plain = Get("http://" + run.domain + "/");

    const platform::CommandResult result = run.deploy();
    // Any other ending counts as the expected failure, a kill by signal included.
    EXPECT_FALSE(result.exited && result.exitCode == 0) << result.output;
    EXPECT_NE(result.output.find(run.failure), std::string::npos) << result.output;
    // A non-empty issued list proves the failure came after issuance, which is the case this check
    // covers; a run that failed earlier would pass the tree checks without testing the rollback.
    EXPECT_FALSE(gateway.Issued().empty()) << "the run failed before a certificate was issued";
    for (std::size_t i = 0; i < run.trees.size(); ++i) {
        EXPECT_EQ(TreeDifferences(before[i], TreeSnapshot(run.trees[i])), "") << run.trees[i];
    }
    const Fetch again = Get("http://" + run.domain + "/");
    EXPECT_EQ(again.status, plain.status) << again.error;
    EXPECT_EQ(again.body, plain.body);
    EXPECT_EQ(Der(PresentedCertificate(443, run.domain)), presented);
}

void CheckRefusedInForce(const RefusedInForce& run, const TestGateway& gateway) {
    std::vector<std::map<std::string, std::string>> before;
    for (const std::string& tree : run.trees) before.push_back(TreeSnapshot(tree));
    // The listener's pid on port 80 stands for the running master; the assert stops the test when
    // nothing listens, since the restart check would then mean nothing.
    const ListenerSeen master = SeeListener(80);
    ASSERT_GT(master.pid, 0);
    const Fetch plain = Get("http://" + run.domain + "/");
    ASSERT_EQ(plain.status, 200) << plain.error;
    // The same checks run after the refused deploy and after the undo; `when` tells which of the
    // two broke them.
    auto unchanged = [&](const char* when) {
        for (std::size_t i = 0; i < run.trees.size(); ++i) {
            EXPECT_EQ(TreeDifferences(before[i], TreeSnapshot(run.trees[i])), "") << run.trees[i] << " " << when;
        }
        EXPECT_EQ(SeeListener(80).pid, master.pid) << "the server was restarted " << when;
        const Fetch again = Get("http://" + run.domain + "/");
        EXPECT_EQ(again.body, plain.body) << again.error << " " << when;
    };

    const platform::CommandResult deploy = run.deploy();
    // Exactly 1, not merely a failure: a refusal ends differently from other failures.
    EXPECT_TRUE(deploy.exited && deploy.exitCode == 1) << deploy.output;
    EXPECT_NE(deploy.output.find("configuration in force already fails its own test, so nothing was changed"),
              std::string::npos)
        << deploy.output;
    EXPECT_NE(deploy.output.find(run.serverWords), std::string::npos) << deploy.output;
    // No mention of a new configuration shows the refusal came before any was written.
    EXPECT_EQ(deploy.output.find("new configuration"), std::string::npos) << deploy.output;
    EXPECT_TRUE(gateway.Exchanges().empty()) << gateway.Exchanges().front().type;
    EXPECT_TRUE(gateway.Issued().empty());
    unchanged("by the refused run");

    const platform::CommandResult undo = run.undo();
    EXPECT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_NE(undo.output.find("nothing to undo"), std::string::npos) << undo.output;
    unchanged("by the undo");
}

}  // namespace testsupport
