#pragma once
// A real nginx laid out as an installed one (the nginx program in its root,
// conf/nginx.conf, html/, logs/) on free loopback ports, the program folder
// of the deployment driver (tests/demo_deploy) beside it, and the checks the
// deployment tests make of what the server presents.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <memory>
#include <utility>

#include "platform/Spawn.h"
#include "support/TestGateway.h"
#include "support/TestGatewaySite.h"

namespace testsupport {

// The leaf certificate the server on 127.0.0.1:port presents for `name`
// (SNI), as PEM; empty when the handshake fails. address: where to connect.
std::string PresentedCertificate(int port, const std::string& name, const std::string& address = "127.0.0.1");
// The DER form of a PEM certificate, to compare certificates whatever their
// line layout; empty when it is none.
std::string Der(const std::string& pem);

struct Fetch {
    CURLcode code = CURLE_FAILED_INIT;
    long status = 0;
    std::string body;
    std::string error;
};
// A GET through libcurl, verifying an HTTPS server against caPem.
Fetch Get(const std::string& url, const std::string& caPem = "");

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with);

class NginxSandbox : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A whole nginx.conf around the server blocks; @HTTP@ and @HTTPS@ stand
    // for the ports.
    std::string Conf(const std::string& servers) const;
    // The text with @HTTP@, @HTTPS@ and @ALT@ (a third free port) replaced.
    std::string WithPorts(std::string text) const;
    // Starts nginx as an administrator would, on free ports, after writing
    // confFiles_ (paths below the root; ports replaced as in WithPorts).
    void StartNginx(const std::string& servers);
    // Stops whichever master the pid file names now.
    void StopNginx();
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
    // `nginx -t` accepts the configuration on disk.
    bool ConfigAccepted(std::string* output = nullptr);
    // Settings.xml under the machine root used by Demo.
    void WriteSettings(const std::string& elements);

    std::string Url(const std::string& scheme, const std::string& name, int port) const {
        return scheme + "://" + name + ":" + std::to_string(port) + "/";
    }

    GatewayTempDir temp_;
    std::string rootName_ = "nginx";  // the server's folder name; set before SetUp
    std::vector<std::pair<std::string, std::string>> confFiles_;
    std::string base_, root_, app_, machineRoot_, original_;
    int httpPort_ = 0, httpsPort_ = 0, altPort_ = 0;
};

// The server block most deployment tests use: site.test on the HTTP port,
// serving html/ (whose index.html is the plain site).
inline constexpr const char* kSiteTestBlock =
    "    server {\n        listen @HTTP@;\n        server_name site.test;\n"
    "        location / { root html; index index.html; }\n    }\n";

// The sandbox with the local test gateway in this process.
class NginxWithGateway : public NginxSandbox {
protected:
    void SetUp() override {
        NginxSandbox::SetUp();
        gateway_ = std::make_unique<TestGateway>();
    }
    std::unique_ptr<TestGateway> gateway_;
};

}  // namespace testsupport
