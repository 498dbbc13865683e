#pragma once
// What a deployment test needs besides its server: a temporary folder, the
// program folder of the deployment driver (tests/demo_deploy) and the machine
// root it runs with, and the ports of the server under test. Each server
// test adds its server's helper (NginxServer, ApacheServer, TomcatInstance)
// and sets the ports from it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Spawn.h"
#include "support/ServerChecks.h"
#include "support/ServerRun.h"
#include "support/TestGateway.h"
#include "support/TestGatewaySite.h"

namespace testsupport {

class DeploySandbox : public ::testing::Test {
protected:
    void SetUp() override;
    // On a failure, prints the program's backup list and run log.
    void TearDown() override;

    // Runs tests/demo_deploy from app (default: app_) in mode "deploy" or
    // "restore" against the gateway URL, with VANTREO_ROOT = machineRoot_.
    platform::CommandResult Demo(const std::string& mode, const std::vector<std::string>& domains,
                                 const std::string& gatewayUrl, const std::string& app = "",
                                 const std::vector<std::string>& extra = {});
    // The command line Demo runs.
    std::vector<std::string> DemoArgv(const std::string& mode, const std::vector<std::string>& domains,
                                      const std::string& gatewayUrl, const std::string& app = "",
                                      const std::vector<std::string>& extra = {}) const;
    // A second program folder like app_ (as the renewal service has).
    std::string MakeAppFolder(const std::string& name);
    // The HTTP port answers with the plain site.
    bool ServesPlainSite(const std::string& name = "site.test");
    // Settings.xml under the machine root used by Demo.
    void WriteSettings(const std::string& elements);

    std::string Url(const std::string& scheme, const std::string& name, int port) const {
        return scheme + "://" + name + ":" + std::to_string(port) + "/";
    }

    GatewayTempDir temp_;
    std::string base_, app_, machineRoot_;
    int httpPort_ = 0, httpsPort_ = 0;  // the server under test's
};

// A sandbox with the local test gateway in this process.
template <typename Sandbox>
class WithGateway : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        gateway_ = std::make_unique<TestGateway>();
    }
    std::unique_ptr<TestGateway> gateway_;
};

using DeployWithGateway = WithGateway<DeploySandbox>;

}  // namespace testsupport
