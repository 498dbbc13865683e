// The Apache test helper itself: a laid-out httpd starts, serves its folder,
// passes its own configuration test and is gone after Stop.
#include <gtest/gtest.h>

#include <signal.h>

#include "support/ApacheServer.h"
#include "support/FreePort.h"
#include "support/NginxSandbox.h"
#include "support/TestGatewaySite.h"

namespace testsupport {
namespace {

TEST(ApacheServerTest, StartsServesAndStops) {
    GatewayTempDir temp;
    ApacheServer apache(temp.Path() + "/apache");
    ASSERT_TRUE(apache.Start({{"httpd.conf", apache.BaseConf() +
                                                 "Listen 127.0.0.1:@HTTP@\nServerName site.test\n"
                                                 "DocumentRoot \"@ROOT@/htdocs\"\n"}}))
        << apache.Diagnostics();
    std::string output;
    EXPECT_TRUE(apache.ConfigAccepted(&output)) << output;
    Fetch f = Get("http://127.0.0.1:" + std::to_string(apache.HttpPort()) + "/");
    EXPECT_EQ(f.status, 200) << f.error;
    EXPECT_EQ(f.body, "plain site\n");
    const pid_t pid = apache.Pid();
    ASSERT_GT(pid, 1);
    apache.Stop();
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_FALSE(LoopbackPortAccepts(apache.HttpPort()));
}

}  // namespace
}  // namespace testsupport
