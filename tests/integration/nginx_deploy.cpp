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
#include <string>
#include <thread>
#include <vector>

#include "deploy/KeltoFactory.h"
#include "platform/Spawn.h"
#include "support/FreePort.h"
#include "support/TestGateway.h"
#include "support/TestHttpsServer.h"
#include "support/TestGatewaySite.h"
#include "support/TlsProbe.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFileForTest;
using testsupport::WriteFileForTest;
using testsupport::LoopbackPortAccepts;
using testsupport::PresentedCertificate;
using testsupport::CertificateDer;

struct DeployCase {
    const char* name;
    std::string servers;               // server blocks; @HTTP@ and @HTTPS@ stand for the ports
    std::vector<std::string> domains;  // requested
    std::vector<std::string> tlsNames; // names that must present the new certificate afterwards
    std::string plainName;             // a name served over HTTP before and after
    bool tlsBefore = false;            // the HTTPS port is in use before the deployment
};

void PrintTo(const DeployCase& c, std::ostream* os) { *os << c.name; }

std::string Replace(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

struct Fetch {
    CURLcode code = CURLE_FAILED_INIT;
    long status = 0;
    std::string body;
    std::string error;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// A GET through libcurl, verifying the server against caPem (HTTPS only).
Fetch Get(const std::string& url, const std::string& caPem = "") {
    Fetch f;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_blob ca{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
    if (!caPem.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &ca);
    f.code = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &f.status);
    f.error = error;
    return f;
}

// A server root laid out as an installed nginx, and the program folder of the
// deployment driver beside it.
class NginxSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = temp_.Path();
        root_ = base_ + "/nginx/";
        app_ = base_ + "/app/";
        for (const char* d : {"conf", "html", "logs", "temp"}) fs::create_directories(root_ + d);
        fs::create_directories(app_ + "Config/Backup");
        fs::create_directories(app_ + "Config/Key");
        // nginx's workers run as an unprivileged user when the tests run as root.
        for (const std::string& d : {base_, root_, root_ + "html"}) chmod(d.c_str(), 0755);

        testsupport::CopyFileForTest("/usr/sbin/nginx", root_ + "nginx");
        WriteFileForTest(root_ + "html/index.html", "plain site\n");
        testsupport::CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Trace.xml",
                                     app_ + "Config/Trace.xml");
        testsupport::CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Backup/Backup.xml",
                                     app_ + "Config/Backup/Backup.xml");
        testsupport::CopyFileForTest(std::string(VANTREO_BINARY_DIR) + "/tests/demo_deploy", app_ + "demo_deploy");
        chmod((app_ + "demo_deploy").c_str(), 0755);
    }

    void TearDown() override {
        StopNginx();
        if (HasFailure()) {
            std::cerr << "--- nginx.conf\n" << ReadFileForTest(root_ + "conf/nginx.conf")
                      << "--- error.log\n" << ReadFileForTest(root_ + "logs/error.log")
                      << "--- run log\n" << ReadFileForTest(app_ + "RunLog/demo_deploy.log") << "\n";
        }
    }

    std::string Conf(const std::string& servers) const {
        const std::string http = std::to_string(httpPort_), https = std::to_string(httpsPort_);
        return Replace(Replace("worker_processes 1;\npid logs/nginx.pid;\nerror_log logs/error.log;\n"
                               "events { worker_connections 64; }\n"
                               "http {\n    access_log logs/access.log;\n    default_type text/plain;\n"
                               "    client_body_temp_path temp/body; proxy_temp_path temp/proxy;\n"
                               "    fastcgi_temp_path temp/fastcgi; uwsgi_temp_path temp/uwsgi;\n"
                               "    scgi_temp_path temp/scgi;\n" +
                                   servers + "}\n",
                               "@HTTP@", http),
                       "@HTTPS@", https);
    }

    // Starts nginx as an administrator would, on free ports (another process
    // may take a port between the pick and the bind: then try again).
    void StartNginx(const std::string& servers) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            httpPort_ = testsupport::FreePort();
            httpsPort_ = testsupport::FreePort();
            if (httpPort_ == httpsPort_) continue;
            original_ = Conf(servers);
            WriteFileForTest(root_ + "conf/nginx.conf", original_);
            auto r = platform::RunCommand({root_ + "nginx", "-p", root_, "-c", "conf/nginx.conf"}, 10s);
            if (r.exited && r.exitCode == 0) {
                for (int i = 0; i < 200 && !LoopbackPortAccepts(httpPort_); ++i) std::this_thread::sleep_for(25ms);
                if (LoopbackPortAccepts(httpPort_)) return;
            }
        }
        FAIL() << "nginx did not start: " << ReadFileForTest(root_ + "logs/error.log");
    }

    // Stops whichever master the pid file names now (the deployment restarts it).
    void StopNginx() {
        const std::string pidText = ReadFileForTest(root_ + "logs/nginx.pid");
        const pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
        if (pid <= 1) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(25ms);
        if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    }

    testsupport::GatewayTempDir temp_;
    std::string base_, root_, app_, original_;
    int httpPort_ = 0, httpsPort_ = 0;
};

TEST_F(NginxSandbox, StopAndStartAreWaitedForAndChecked) {
    StartNginx("    server { listen @HTTP@; server_name site.test; root html; }\n");
    if (HasFatalFailure()) return;
    const std::string firstPid = ReadFileForTest(root_ + "logs/nginx.pid");
    std::unique_ptr<KeltoBase> kelto = CreateKelto(kWebServerNginx);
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

class NginxDeploy : public NginxSandbox, public ::testing::WithParamInterface<DeployCase> {
protected:
    void SetUp() override {
        NginxSandbox::SetUp();
        gateway_ = std::make_unique<testsupport::TestGateway>();
    }

    platform::CommandResult Demo(const std::string& mode, const std::vector<std::string>& domains) {
        std::vector<std::string> argv{app_ + "demo_deploy", mode, "--gateway", gateway_->Url(),
                                      "--http", std::to_string(httpPort_), "--https", std::to_string(httpsPort_)};
        for (const std::string& d : domains) {
            argv.push_back("--domain");
            argv.push_back(d);
        }
        return platform::RunCommand(argv, 180s);
    }

    std::string Url(const std::string& scheme, const std::string& name, int port) const {
        return scheme + "://" + name + ":" + std::to_string(port) + "/";
    }

    std::unique_ptr<testsupport::TestGateway> gateway_;
};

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

    auto run = Demo("deploy", c.domains);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    EXPECT_NE(run.output.find("step 5:"), std::string::npos) << run.output;
    EXPECT_EQ(gateway_->Count("certificateRequest"), 1);
    ASSERT_FALSE(gateway_->Issued().empty());
    const std::string issued = CertificateDer(gateway_->Issued().back());

    auto test = platform::RunCommand({root_ + "nginx", "-p", root_, "-c", "conf/nginx.conf", "-t"}, 20s);
    EXPECT_TRUE(test.exited && test.exitCode == 0) << test.output;

    for (const std::string& name : c.tlsNames) {
        EXPECT_EQ(CertificateDer(PresentedCertificate(httpsPort_, name)), issued) << name;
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
    EXPECT_NE(ReadFileForTest(staleKey), "stale\n");
    EXPECT_EQ(fs::status(staleKey).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

    auto undo = Demo("restore", {});
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
    Fetch again = Get(Url("http", c.plainName, httpPort_));
    EXPECT_EQ(again.status, 200) << again.error;
    EXPECT_EQ(again.body, "plain site\n");
    if (c.tlsBefore) {
        EXPECT_EQ(CertificateDer(PresentedCertificate(httpsPort_, c.tlsNames.front())), CertificateDer(oldTls));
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
        DeployCase{"name_no_block_serves",
                   "    server {\n        listen @HTTP@;\n        server_name site.test;\n"
                   "        location / { root html; index index.html; }\n    }\n",
                   {"c.test"}, {"c.test", "www.c.test"}, "site.test"}),
    [](const ::testing::TestParamInfo<DeployCase>& info) { return std::string(info.param.name); });

}  // namespace
