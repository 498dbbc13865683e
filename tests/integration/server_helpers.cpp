// The real-server helpers the deployment tests and the demo stand on: a
// started server answers at once, one that does not answer is not counted as
// started, Stop ends whichever master runs now (a deployment restarts the
// server under a new pid), and a port someone else holds is a clear failure.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/Spawn.h"
#include "platform/UniqueFd.h"
#include "support/ApacheServer.h"
#include "support/FreePort.h"
#include "support/NginxServer.h"
#include "support/ServerChecks.h"
#include "support/ServerRun.h"
#include "support/TomcatInstance.h"
#include "support/TestGatewaySite.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;

struct NginxKind {
    using Server = NginxServer;
    static constexpr const char* kFolder = "nginx";
    // listen: the placeholder of the port the site listens on.
    static Files Site(const Server& s, const std::string& listen) {
        return {{"conf/nginx.conf", s.Conf("    server { listen 127.0.0.1:" + listen +
                                           "; server_name site.test; root html; }\n")}};
    }
    // How an administrator (or a deployment) stops and starts it again.
    static std::vector<std::vector<std::string>> Restart(const Server& s) {
        const std::string r = s.Root();
        return {{r + "nginx", "-p", r, "-c", "conf/nginx.conf", "-s", "stop"},
                {r + "nginx", "-p", r, "-c", "conf/nginx.conf"}};
    }
};

struct ApacheKind {
    using Server = ApacheServer;
    static constexpr const char* kFolder = "apache";
    static Files Site(const Server& s, const std::string& listen) {
        return {{"conf/httpd.conf", s.BaseConf() + "Listen 127.0.0.1:" + listen +
                                        "\nServerName site.test\nDocumentRoot \"@ROOT@/htdocs\"\n"}};
    }
    static std::vector<std::vector<std::string>> Restart(const Server& s) {
        const std::string r = s.Root();
        return {{r + "bin/httpd", "-d", r, "-f", "conf/httpd.conf", "-k", "stop"},
                {r + "bin/httpd", "-d", r, "-f", "conf/httpd.conf", "-k", "start"}};
    }
};

// A listening socket on a free loopback port, held for the test.
struct HeldPort {
    HeldPort() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (fd && bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) == 0 && listen(fd.get(), 4) == 0) {
            port = ntohs(addr.sin_port);
        }
    }
    platform::UniqueFd fd;
    int port = 0;
};

template <typename Kind>
class ServerHelper : public ::testing::Test {
protected:
    void SetUp() override {
        // The workers' user must pass through to the server's folder.
        chmod(temp_.Path().c_str(), 0755);
    }
    GatewayTempDir temp_;
    typename Kind::Server server_{temp_.Path() + "/" + Kind::kFolder};
};

using Kinds = ::testing::Types<NginxKind, ApacheKind>;
TYPED_TEST_SUITE(ServerHelper, Kinds);

TYPED_TEST(ServerHelper, StartedMeansAnsweringAndStopEndsIt) {
    auto& s = this->server_;
    std::string why;
    ASSERT_TRUE(s.Start(TypeParam::Site(s, "@HTTP@"), &why)) << why;
    // No wait here: the helper has waited already.
    Fetch f = Get("http://127.0.0.1:" + std::to_string(s.HttpPort()) + "/");
    EXPECT_EQ(f.status, 200) << f.error;
    EXPECT_EQ(f.body, "plain site\n");
    std::string output;
    EXPECT_TRUE(s.ConfigAccepted(&output)) << output;
    const pid_t pid = s.Pid();
    ASSERT_GT(pid, 1);
    s.Stop();
    EXPECT_FALSE(ProcessRuns(pid));
    EXPECT_FALSE(LoopbackPortAccepts(s.HttpPort()));
}

// The server runs but its site listens elsewhere: not started, and nothing
// is left running.
TYPED_TEST(ServerHelper, ServerThatDoesNotAnswerIsNotCountedStarted) {
    auto& s = this->server_;
    std::string why;
    EXPECT_FALSE(s.Start(TypeParam::Site(s, "@HTTPS@"), &why));
    EXPECT_NE(why.find("did not answer on port " + std::to_string(s.HttpPort())), std::string::npos) << why;
    EXPECT_EQ(s.Pid(), 0);
    EXPECT_FALSE(LoopbackPortAccepts(s.HttpsPort()));
}

TYPED_TEST(ServerHelper, StopEndsTheMasterThatRunsAfterARestart) {
    auto& s = this->server_;
    std::string why;
    ASSERT_TRUE(s.Start(TypeParam::Site(s, "@HTTP@"), &why)) << why;
    const pid_t first = s.Pid();
    const auto restart = TypeParam::Restart(s);
    auto stop = platform::RunCommand(restart[0], 20s);
    ASSERT_TRUE(stop.exited && stop.exitCode == 0) << stop.output;
    for (int i = 0; i < 500 && ProcessRuns(first); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(ProcessRuns(first));
    auto start = platform::RunCommand(restart[1], 20s);
    ASSERT_TRUE(start.exited && start.exitCode == 0) << start.output;
    pid_t second = 0;
    for (int i = 0; i < 500 && !(second > 1 && HttpAnswers(s.HttpPort())); ++i) {
        std::this_thread::sleep_for(10ms);
        second = s.Pid();
    }
    ASSERT_GT(second, 1);
    ASSERT_NE(second, first);
    ASSERT_TRUE(HttpAnswers(s.HttpPort()));

    s.Stop();
    EXPECT_FALSE(ProcessRuns(second));
    EXPECT_FALSE(LoopbackPortAccepts(s.HttpPort()));
}

TYPED_TEST(ServerHelper, GivenPortInUseIsAClearFailure) {
    auto& s = this->server_;
    const HeldPort held;
    ASSERT_GT(held.port, 0);
    const int taken = held.port;

    std::string why;
    EXPECT_FALSE(s.Start(TypeParam::Site(s, "@HTTP@"), &why, ServerPorts{taken, 0, 0}));
    EXPECT_NE(why.find("port " + std::to_string(taken) + " on 127.0.0.1 is in use already"), std::string::npos)
        << why;
    EXPECT_EQ(s.Pid(), 0);
    // The holder still has its port.
    EXPECT_TRUE(LoopbackPortAccepts(taken));
}

// Tomcat's helper refuses a taken port before it starts a JVM.
TEST(TomcatHelper, GivenPortInUseIsAClearFailure) {
    if (!TomcatInstance::Available()) GTEST_SKIP() << "Debian's tomcat10 is not installed";
    GatewayTempDir temp;
    TomcatInstance tomcat(temp.Path() + "/tomcat");
    const HeldPort held;
    ASSERT_GT(held.port, 0);
    std::string why;
    EXPECT_FALSE(tomcat.Start("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<Server port=\"@SHUTDOWN@\" shutdown=\"SHUTDOWN\">\n  <Service name=\"Catalina\">\n"
                              "    <Connector port=\"@HTTP@\" address=\"127.0.0.1\" protocol=\"HTTP/1.1\"/>\n"
                              "    <Engine name=\"Catalina\" defaultHost=\"localhost\">\n"
                              "      <Host name=\"localhost\" appBase=\"webapps\" autoDeploy=\"false\"/>\n"
                              "    </Engine>\n  </Service>\n</Server>\n",
                              &why, ServerPorts{0, 0, held.port}));
    EXPECT_NE(why.find("port " + std::to_string(held.port) + " on 127.0.0.1 is in use already"), std::string::npos)
        << why;
    EXPECT_TRUE(LoopbackPortAccepts(held.port));
}

}  // namespace
}  // namespace testsupport
