// The standalone test gateway: it announces its port, answers the client,
// applies its switches and logs every request to its log file.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestGatewaySite.h"

namespace {

using testsupport::GatewayChild;
using testsupport::ReadFileForTest;
using testsupport::ReadLine;
using testsupport::ReadRest;
using testsupport::SpawnWithOutput;
using testsupport::WaitExit;

TEST(GatewayProgram, AnnouncesPortAppliesSwitchesAndLogsRequests) {
    testsupport::GatewayTempDir temp;
    const std::string app = temp.Path() + "/app";
    const std::string site = temp.Path() + "/site";
    std::filesystem::create_directories(app + "/Config/Key");
    std::filesystem::create_directories(site + "/auth");
    testsupport::CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Trace.xml", app + "/Config/Trace.xml");
    testsupport::CopyFileForTest(std::string(VANTREO_BINARY_DIR) + "/tests/test_gateway_client",
                                 app + "/test_gateway_client");
    testsupport::TestGatewaySite web(site);
    const std::string log = temp.Path() + "/gateway.log";

    GatewayChild gateway =
        SpawnWithOutput({std::string(VANTREO_BINARY_DIR) + "/tests/test_gateway", "--port", "0", "--log", log,
                         "--error", "highFrequency", "--error-on", "authorizationRequest", "--error-times", "1"});
    const std::string port = ReadLine(gateway);
    ASSERT_FALSE(port.empty());
    ASSERT_GT(std::stoi(port), 0);

    const std::string webPort = std::to_string(web.Port());
    const std::string siteArg =
        "site.test|0|" + webPort + "|http://site.test:" + webPort + "/auth/auth.txt|" + site + "/auth/auth.txt";
    GatewayChild client = SpawnWithOutput({app + "/test_gateway_client", "--gateway",
                                           "https://gateway.test:" + port + "/", "--site", siteArg, "--verify-only"});
    const std::string first = ReadRest(client);
    EXPECT_EQ(WaitExit(client), 1);
    EXPECT_NE(first.find("DomainVerify: high frequency challenge request error"), std::string::npos) << first;

    // The switch answered once; the next run resumes with the authorization.
    client = SpawnWithOutput({app + "/test_gateway_client", "--gateway", "https://gateway.test:" + port + "/", "--site",
                              siteArg, "--verify-only"});
    const std::string second = ReadRest(client);
    EXPECT_EQ(WaitExit(client), 0) << second;

    kill(gateway.pid, SIGTERM);
    EXPECT_EQ(WaitExit(gateway), 0);

    const std::string lines = ReadFileForTest(log);
    EXPECT_EQ(lines.rfind("challengeRequest\t{", 0), 0u) << lines;
    EXPECT_NE(lines.find("\nauthorizationRequest\t{"), std::string::npos);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
}

TEST(GatewayProgram, RefusesBadArguments) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--defer", "x"}, {"--cert", "/nonexistent"}, {"--malformed", "odd"}, {"--bogus"}}) {
        std::vector<std::string> args = {std::string(VANTREO_BINARY_DIR) + "/tests/test_gateway", "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        GatewayChild c = SpawnWithOutput(args);
        EXPECT_EQ(ReadRest(c), "");
        EXPECT_EQ(WaitExit(c), 2) << extra[0];
    }
}

}  // namespace
