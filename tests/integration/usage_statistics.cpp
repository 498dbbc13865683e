// Usage statistics from a copy of a program that sends them as the
// application does, against a real HTTPS endpoint: what is sent, when, and
// what Config/User.xml beside the program remembers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/Spawn.h"
#include "support/JsonForTest.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ParseJsonForTest;
using testsupport::TestHttpsServer;
using testsupport::TestResponse;

namespace {

// Every request URL given to the probe ends in this path, and the test server answers POST only on
// this route.
const std::string kPath = "/ReceiveFeedbackServer";
// Mixes Latin, CJK and an emoji outside the Basic Multilingual Plane, so a name that is cut short
// or wrongly encoded in the request or in User.xml fails the comparison.
const std::string kProduct = "Vantreo Zertifikat 证书 😀";

// Each test gets its own temporary folder holding a copy of the probe named Vantreo;
// Config/User.xml beside that copy is the state under test, and server_ records every request it
// receives.
class UsageStatistics : public ::testing::Test {
protected:
    void SetUp() override { Install("usage_stat_probe"); }

    // Puts a build of the probe in place as the program, as an upgrade would.
    void Install(const std::string& build) {
        // overwrite_existing is needed because every later Install replaces the copy that SetUp
        // already placed; without it copy_file would throw.
        fs::copy_file(fs::path(VANTREO_BINARY_DIR) / "tests" / build, dir_ / "Vantreo",
                      fs::copy_options::overwrite_existing);
    }
    std::string Run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {(dir_ / "Vantreo").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The whole standard output is returned, so tests compare it with one "true" or "false"
        // line per report.
        platform::CommandResult r = platform::RunCommand(argv, 120s);
        // EXPECT rather than ASSERT, so the output still comes back for the caller's own check.
        EXPECT_TRUE(r.exited) << r.output;
        return r.output;
    }
    std::string SendStat() { return Run({"stat", server_.Url(kPath)}); }
    // Replaces the route's answer for every request that follows.
    void Answer(TestResponse response) { server_.SetRoute("POST", kPath, std::move(response)); }
    fs::path UserXml() const { return dir_ / "Config" / "User.xml"; }
    std::string ReadAll() const { return testsupport::ReadFileForTest(UserXml().string()); }

    TestHttpsServer server_;
    testsupport::GatewayTempDir temp_;
    // temp_ is declared before dir_, so it is constructed first and its path exists when dir_
    // reads it.
    fs::path dir_ = temp_.Path();
};

TEST_F(UsageStatistics, SentOncePerVersionAndAgainAfterAnUpgrade) {
    ASSERT_FALSE(fs::exists(dir_ / "Config"));
    Answer({200, "{\"type\":\"userStatResp\"}"});
    // With no stored record, a report is due; "true" means the endpoint confirmed it.
    EXPECT_EQ(SendStat(), "true\n");
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json::Value sent = ParseJsonForTest(requests[0].body);
    // jsoncpp keeps object members sorted by key, so the expected list is in alphabetical order.
    EXPECT_EQ(sent.getMemberNames(), (Json::Value::Members{"platform", "product", "type", "version"}));
    EXPECT_EQ(sent["type"].asString(), "userStatReq");
    EXPECT_EQ(sent["platform"].asString(), "windows");
    EXPECT_EQ(sent["product"].asString(), kProduct) << "sent whole, as UTF-8";
    EXPECT_EQ(sent["version"].asString(), "1.2.0.7");
    const std::string stored = ReadAll();
    // rfind with position 0 matches only at the start, so this checks the exact header, including
    // its CRLF.
    EXPECT_EQ(stored.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<config>", 0), 0u) << stored;
    EXPECT_NE(stored.find("name=\"" + kProduct + "\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("version=\"1.2.0.7\""), std::string::npos) << stored;

    EXPECT_EQ(SendStat(), "true\n");
    EXPECT_EQ(server_.Requests().size(), 1u) << "nothing is due for the same version";

    Install("usage_stat_probe_next");
    EXPECT_EQ(SendStat(), "true\n");
    requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(ParseJsonForTest(requests[1].body)["version"].asString(), "1.2.1.0");
    EXPECT_NE(ReadAll().find("version=\"1.2.1.0\""), std::string::npos);
    EXPECT_EQ(SendStat(), "true\n");
    EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(UsageStatistics, UnconfirmedStatisticsAreNotRecorded) {
    // Refusals include a wrong type, truncated JSON, a type that is not a string, a body that is
    // not JSON, and HTTP errors even when the body is right.
    const TestResponse refusals[] = {
        {200, "{\"type\":\"error\",\"msg\":\"x\"}"},
        {200, "{\"type\":\"userActionResp\"}"},
        {200, "{\"type\":\"userStatResp\""},
        {200, "{\"type\":[\"userStatResp\"]}"},
        {200, "no json here"},
        {500, "{\"type\":\"userStatResp\"}"},
        {404, ""},
    };
    std::string firstState;
    for (const auto& answer : refusals) {
        Answer(answer);
        EXPECT_EQ(SendStat(), "false\n") << answer.status << " " << answer.body;
        const std::string state = ReadAll();
        // The state after the first refusal is the reference, so any later refusal that changes
        // the file fails.
        if (firstState.empty()) firstState = state;
        EXPECT_EQ(state, firstState) << answer.body;
        // A refused run still leaves a product record, but with an empty name and an empty
        // version.
        EXPECT_NE(state.find("<product name=\"\" version=\"\""), std::string::npos) << state;
    }
    // Each refused run sent exactly one request, so nothing stops a retry on the next start.
    EXPECT_EQ(server_.Requests().size(), std::size(refusals)) << "every start tries again";
    Answer({200, "{\"type\":\"userStatResp\"}"});
    EXPECT_EQ(SendStat(), "true\n");
    EXPECT_NE(ReadAll().find("version=\"1.2.0.7\""), std::string::npos);
}

// The comparison is case sensitive: a name differing only in case counts as a difference.
TEST_F(UsageStatistics, AnyDifferenceInTheStoredRecordSendsAgain) {
    const struct {
        std::string name, version;
        bool due;
    } cases[] = {
        {kProduct, "1.2.0.7", false},
        {"vantreo zertifikat 证书 😀", "1.2.0.7", true},
        {kProduct, "1.2.0.8", true},
        {kProduct, "", true},
    };
    Answer({200, "{\"type\":\"userStatResp\"}"});
    fs::create_directories(dir_ / "Config");
    for (const auto& c : cases) {
        // Written in binary mode so the CRLF in the header is stored as written.
        std::ofstream(UserXml(), std::ios::binary | std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<config><product name=\"" << c.name << "\" version=\""
            << c.version << "\"/></config>";
        // Clearing the request log before each case gives a count per case of 0 or 1.
        server_.ClearRequests();
        EXPECT_EQ(SendStat(), "true\n");
        EXPECT_EQ(server_.Requests().size(), c.due ? 1u : 0u) << c.name << " " << c.version;
    }
    // Without a product record nothing is ever sent, and that is no failure.
    std::ofstream(UserXml(), std::ios::binary | std::ios::trunc) << "<config/>";
    server_.ClearRequests();
    EXPECT_EQ(SendStat(), "true\n");
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UsageStatistics, ActionReportCarriesTheWholeCount) {
    Answer({200, "{\"type\":\"userActionResp\"}"});
    // 2147483647 is the largest 32-bit signed int; the count must arrive as a string with every
    // digit.
    EXPECT_EQ(Run({"action", server_.Url(kPath), "2147483647", "buyLink"}), "true\n");
    EXPECT_EQ(Run({"action", server_.Url(kPath), "3", "otherLink"}), "true\n");
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const Json::Value first = ParseJsonForTest(requests[0].body);
    EXPECT_EQ(first.getMemberNames(), (Json::Value::Members{"action", "actionCnt", "product", "type"}));
    EXPECT_EQ(first["type"].asString(), "userActionReq");
    EXPECT_EQ(first["product"].asString(), kProduct);
    EXPECT_EQ(first["action"].asString(), "buyLink");
    ASSERT_TRUE(first["actionCnt"].isString());
    EXPECT_EQ(first["actionCnt"].asString(), "2147483647");
    EXPECT_EQ(ParseJsonForTest(requests[1].body)["actionCnt"].asString(), "3");
    EXPECT_FALSE(fs::exists(dir_ / "Config")) << "an action report keeps no state";

    Answer({200, "{\"type\":\"userStatResp\"}"});
    // An answer of the statistics type does not confirm an action report.
    EXPECT_EQ(Run({"action", server_.Url(kPath), "1", "otherLink"}), "false\n");
    Answer({200, "{\"type\":\"error\",\"msg\":\"busy\"}"});
    EXPECT_EQ(Run({"action", server_.Url(kPath), "1", "otherLink"}), "false\n");
}

// An endpoint that fails report after report is logged when it starts failing
// and when it answers again, not at every report; an empty address sends
// nothing and logs nothing.
TEST_F(UsageStatistics, FailingEndpointIsLoggedOncePerOutage) {
    Answer({200, "{\"type\":\"userActionResp\"}"});
    const std::string live = server_.Url(kPath);
    const std::string dead = "https://127.0.0.1:9/ReceiveFeedbackServer";  // nothing listens on port 9
    // Arguments are the action, then one address per report, with one output line each. Sequence:
    // four dead, two live, two dead, then two empty addresses.
    EXPECT_EQ(Run({"reports", "buyLink", dead, dead, dead, dead, live, live, dead, dead, "", ""}),
              "false\nfalse\nfalse\nfalse\ntrue\ntrue\nfalse\nfalse\nfalse\nfalse\n");
    EXPECT_EQ(server_.Requests().size(), 2u);
    const std::string log = testsupport::ReadFileForTest((dir_ / "RunLog" / "Vantreo.log").string());
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    // The dead address is logged once per outage: at the first of the four failures and again
    // after the live answers.
    EXPECT_EQ(count("[Warn] usage statistics, " + dead + " fails"), 2u) << log;
    EXPECT_EQ(count("[Info] usage statistics, " + live + " answers again"), 1u) << log;
    // Only the first live answer after an outage is logged; the second live answer adds nothing.
    EXPECT_EQ(count("answers again"), 1u) << log;
    // Two warnings in total, so the empty addresses add no warning.
    EXPECT_EQ(count("[Warn]"), 2u) << log;
    EXPECT_EQ(count("[Error]"), 0u) << log;
}

}  // namespace
