// A whole deployment into a real nginx: the server runs from a folder laid out
// as an installed one (the nginx program in its root, conf/nginx.conf, html/,
// logs/) on free loopback ports; the deployment runs in a program of its own
// through the configurator interface, against the local test gateway, which
// checks domain control by fetching auth.txt from that nginx. Afterwards the
// HTTPS port must present the issued certificate for the requested names and
// nginx must accept its configuration; the undo must bring back the file byte
// for byte with the server answering as before.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "deploy/KeltoFactory.h"
#include "platform/Spawn.h"
#include "support/AsNobody.h"
#include "support/FreePort.h"
#include "support/TestGateway.h"
#include "support/TestHttpsServer.h"
#include "support/TestGatewaySite.h"
#include "support/NginxSandbox.h"
#include "support/StateModes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Der;
using testsupport::Fetch;
using testsupport::Get;
using testsupport::LoopbackPortAccepts;
using testsupport::NginxSandbox;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;
using testsupport::WriteFileForTest;

struct DeployCase {
    const char* name;
    std::string servers;               // server blocks; @HTTP@ and @HTTPS@ stand for the ports
    std::vector<std::string> domains;  // requested
    std::vector<std::string> tlsNames; // names that must present the new certificate afterwards
    std::string plainName;             // a name served over HTTP before and after
    bool tlsBefore = false;            // the HTTPS port is in use before the deployment
};

void PrintTo(const DeployCase& c, std::ostream* os) { *os << c.name; }

TEST_F(NginxSandbox, StopAndStartAreWaitedForAndChecked) {
    StartNginx("    server { listen @HTTP@; server_name site.test; root html; }\n");
    if (HasFatalFailure()) return;
    const std::string firstPid = ReadFileForTest(root_ + "logs/nginx.pid");
    std::unique_ptr<KeltoBase> kelto = CreateKelto(kWebServerNginx, DeploymentSettings::Read());
    kelto->Initialize(L"https://gateway.test/", httpPort_, httpsPort_);

    ASSERT_NO_THROW(kelto->ApplyConfig());
    EXPECT_TRUE(LoopbackPortAccepts(httpPort_));
    EXPECT_NE(ReadFileForTest(root_ + "logs/nginx.pid"), firstPid);

    // A configuration nginx refuses: the restart must fail, not pass as done.
    WriteFileForTest(root_ + "conf/nginx.conf", Conf("    server { listen @HTTP@; no_such_directive on; }\n"));
    try {
        kelto->ApplyConfig();
        ADD_FAILURE() << "a server that did not come back was reported as restarted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("nginx did not start"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(LoopbackPortAccepts(httpPort_));
}

class NginxDeploy : public testsupport::NginxWithGateway, public ::testing::WithParamInterface<DeployCase> {};

TEST_P(NginxDeploy, CertificateIsServedAndUndoRestoresTheServer) {
    const DeployCase& c = GetParam();
    const std::string caDir = testsupport::TestCaDir();
    ASSERT_FALSE(caDir.empty()) << "run inside scripts/testns";
    fs::create_directories(root_ + "conf/old");
    testsupport::CopyFileForTest(caDir + "/server.crt", root_ + "conf/old/old.crt");
    testsupport::CopyFileForTest(caDir + "/server.key", root_ + "conf/old/old.key");
    // A world-readable key left by an earlier install under the name about to be used.
    const std::string certName = c.domains.size() == 1 ? c.domains.front() : "NorvaneSSLCertificate";
    const std::string staleKey = root_ + "conf/sslcert/" + certName + ".key";
    fs::create_directories(root_ + "conf/sslcert");
    WriteFileForTest(staleKey, "stale\n");
    chmod(staleKey.c_str(), 0644);

    StartNginx(c.servers);
    if (HasFatalFailure()) return;
    const std::string oldTls = c.tlsBefore ? PresentedCertificate(httpsPort_, c.tlsNames.front()) : "";
    if (c.tlsBefore) {
        ASSERT_FALSE(oldTls.empty());
    }
    // A local user holding the lock file where the locks once were does not
    // hold up the deployment.
    std::unique_ptr<testsupport::AsNobody> oldLockHolder;
    if (testsupport::AsNobody::Possible()) {
        fs::create_directories(machineRoot_ + "/run/lock");
        chmod((machineRoot_ + "/run/lock").c_str(), 01777);
        oldLockHolder = std::make_unique<testsupport::AsNobody>([this] {
            return testsupport::OpenAndHold(machineRoot_ + "/run/lock/VantreoDeployment.lock", O_RDWR | O_CREAT);
        });
        ASSERT_EQ(oldLockHolder->result(), 0);
    }

    auto run = Demo("deploy", c.domains, gateway_->Url());
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    EXPECT_EQ(testsupport::StateExposure(app_, "demo_deploy.log", run.output), "");
    EXPECT_NE(run.output.find("step 5:"), std::string::npos) << run.output;
    EXPECT_EQ(gateway_->Count("certificateRequest"), 1);
    ASSERT_FALSE(gateway_->Issued().empty());
    const std::string issued = Der(gateway_->Issued().back());

    auto test = platform::RunCommand({root_ + "nginx", "-p", root_, "-c", "conf/nginx.conf", "-t"}, 20s);
    EXPECT_TRUE(test.exited && test.exitCode == 0) << test.output;

    for (const std::string& name : c.tlsNames) {
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, name)), issued) << name;
        Fetch f = Get(Url("https", name, httpsPort_), gateway_->RootPem());
        EXPECT_EQ(f.code, CURLE_OK) << name << ": " << f.error;
        EXPECT_EQ(f.status, 200) << name;
    }
    Fetch plain = Get(Url("http", c.plainName, httpPort_));
    EXPECT_EQ(plain.status, 200) << plain.error;
    EXPECT_EQ(plain.body, "plain site\n");
    // Only the two files stay in the certificate folder.
    for (const auto& entry : fs::directory_iterator(root_ + "conf/sslcert")) {
        const std::string file = entry.path().filename().string();
        EXPECT_TRUE(file.ends_with(".crt") || file.ends_with(".key")) << file;
        EXPECT_FALSE(file.ends_with(".chain.crt")) << file;
    }
    // The stale file is never written into (the new set takes a name no file
    // in the folder has); the key the configuration names is ours alone.
    EXPECT_TRUE(!fs::exists(staleKey) || ReadFileForTest(staleKey) == "stale\n");
    const std::string conf = ReadFileForTest(root_ + "conf/nginx.conf");
    const std::regex keyLine("ssl_certificate_key\\s+\"?([^\";]*sslcert/[^\";]*)");
    int ourKeys = 0;
    for (std::sregex_iterator it(conf.begin(), conf.end(), keyLine), end; it != end; ++it, ++ourKeys) {
        const std::string key = (*it)[1];
        EXPECT_NE(key, staleKey);
        EXPECT_EQ(fs::status(key).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << key;
    }
    EXPECT_GT(ourKeys, 0) << conf;

    auto undo = Demo("restore", {}, gateway_->Url());
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(testsupport::StateExposure(app_, "demo_deploy.log", undo.output), "");
    EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
    Fetch again = Get(Url("http", c.plainName, httpPort_));
    EXPECT_EQ(again.status, 200) << again.error;
    EXPECT_EQ(again.body, "plain site\n");
    if (c.tlsBefore) {
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, c.tlsNames.front())), Der(oldTls));
    } else {
        EXPECT_FALSE(LoopbackPortAccepts(httpsPort_));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NginxDeploy,
    ::testing::Values(
        DeployCase{"one_block",
                   "    server {\n        listen       @HTTP@;\n        server_name  site.test;\n"
                   "        location / {\n            root   html;\n            index  index.html;\n"
                   "        }\n    }\n",
                   {"site.test"}, {"site.test"}, "site.test"},
        DeployCase{"names_and_www_twin",
                   "    server {\n        listen @HTTP@ default_server;\n        server_name a.test www.a.test;\n"
                   "        root html;\n    }\n"
                   "    server {\n        listen @HTTP@;\n        server_name b.test\n"
                   "                    www.b.test;\n        root html;\n    }\n",
                   {"a.test", "www.a.test"}, {"a.test", "www.a.test"}, "b.test"},
        DeployCase{"block_already_tls",
                   "    server { listen @HTTP@; server_name b.test; root html; }\n"
                   "    server {\n        listen @HTTPS@ ssl;\n        server_name b.test;\n        root html;\n"
                   "        ssl_certificate old/old.crt;\n        ssl_certificate_key old/old.key;\n    }\n",
                   {"b.test"}, {"b.test"}, "b.test", true},
        DeployCase{"comments_and_odd_spacing",
                   "    upstream backend {\n        server 127.0.0.1:9;\n    }\n"
                   "    # server {   a commented-out block { with braces\n    #     listen 8080;\n    # }\n"
                   "\tserver\t{\n\t\tlisten   @HTTP@ ;   # the site {\n\t\tserver_name\tsite.test ;\n"
                   "\t\tlocation /q { return 200 '}{' ; }\n"
                   "\t\tlocation / { root html ; index index.html ; }\n\t}\n",
                   {"site.test"}, {"site.test"}, "site.test"},
        DeployCase{"listen_with_address",
                   "    server { listen 127.0.0.1:@HTTP@; server_name site.test; root html; }\n",
                   {"site.test"}, {"site.test"}, "site.test"},
        // The folder nginx reads /auth/auth.txt from, whatever other
        // locations set for their own paths.
        DeployCase{"root_of_another_location_first",
                   "    server {\n        listen @HTTP@;\n        server_name site.test;\n"
                   "        location /downloads/ { root @ROOT@/files; }\n"
                   "        location ~ \\.php$ { root @ROOT@/php; }\n        root html;\n    }\n",
                   {"site.test"}, {"site.test", "www.site.test"}, "site.test"},
        DeployCase{"root_of_the_matching_location",
                   "    server {\n        listen @HTTP@;\n        server_name site.test;\n        root html;\n"
                   "        location ^~ /auth/ { root @ROOT@/verify; }\n    }\n",
                   {"site.test"}, {"site.test", "www.site.test"}, "site.test"},
        // nginx's name forms, beside a site with another folder.
        DeployCase{"dot_suffix_name",
                   "    server { listen @HTTP@; server_name b.test; root @ROOT@/other; }\n"
                   "    server {\n        listen @HTTP@;\n        server_name .site.test;\n        root html;\n    }\n",
                   {"site.test"}, {"site.test", "www.site.test"}, "site.test"},
        DeployCase{"regular_expression_name",
                   "    server { listen @HTTP@; server_name b.test; root @ROOT@/other; }\n"
                   "    server {\n        listen @HTTP@;\n        server_name \"~^(www\\.)?site\\.test$\";\n"
                   "        root html;\n    }\n",
                   {"www.site.test"}, {"site.test", "www.site.test"}, "site.test"},
        DeployCase{"wildcard_name_and_exact_elsewhere",
                   "    server { listen @HTTP@; server_name *.site.test; root @ROOT@/other; }\n"
                   "    server { listen @HTTP@; server_name site.test www.site.test; root html; }\n",
                   {"www.site.test"}, {"site.test", "www.site.test"}, "site.test"},
        DeployCase{"name_no_block_serves",
                   "    server {\n        listen @HTTP@;\n        server_name site.test;\n"
                   "        location / { root html; index index.html; }\n    }\n",
                   {"c.test"}, {"c.test", "www.c.test"}, "site.test"}),
    [](const ::testing::TestParamInfo<DeployCase>& info) { return std::string(info.param.name); });

}  // namespace
