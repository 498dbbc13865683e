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
    const std::string presented = Der(PresentedCertificate(443, run.domain));
    const Fetch plain = Get("http://" + run.domain + "/");

    const platform::CommandResult result = run.deploy();
    EXPECT_FALSE(result.exited && result.exitCode == 0) << result.output;
    EXPECT_NE(result.output.find(run.failure), std::string::npos) << result.output;
    EXPECT_FALSE(gateway.Issued().empty()) << "the run failed before a certificate was issued";
    for (std::size_t i = 0; i < run.trees.size(); ++i) {
        EXPECT_EQ(TreeDifferences(before[i], TreeSnapshot(run.trees[i])), "") << run.trees[i];
    }
    const Fetch again = Get("http://" + run.domain + "/");
    EXPECT_EQ(again.status, plain.status) << again.error;
    EXPECT_EQ(again.body, plain.body);
    EXPECT_EQ(Der(PresentedCertificate(443, run.domain)), presented);
}

}  // namespace testsupport
