// A real Apache httpd laid out as an installed one (bin/httpd, conf/,
// modules/, htdocs/) on free loopback ports: the configurator lists its sites,
// and a whole deployment runs in a program of its own through the
// configurator interface against the local test gateway, which checks domain
// control by fetching auth.txt from that Apache. Afterwards the HTTPS port
// must present the issued certificate for every requested name and httpd
// must accept its configuration; the undo must bring back every
// configuration file byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ProcessManager.h"
#include "common/Utf8Conv.h"
#include "deploy/KeltoFactory.h"
#include "support/ApacheSandbox.h"
#include "support/FreePort.h"
#include "support/DeploySandbox.h"
#include "support/TestGateway.h"
#include "support/StateModes.h"
#include "support/TempRoot.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Der;
using testsupport::Fetch;
using testsupport::Get;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;

using ConfFiles = std::map<std::string, std::string>;

// The deployment sandbox with a real Apache in it.
class ApacheSandbox : public testsupport::ApacheWithGateway {
protected:
    // Every configuration file under conf/ (the certificate folder aside).
    std::map<std::string, std::string> ConfSnapshot() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(apache_->Root() + "conf")) {
            const std::string p = e.path().string();
            if (e.is_regular_file() && p.find("/sslcert/") == std::string::npos) out[p] = ReadFileForTest(p);
        }
        return out;
    }
    std::string Head() const { return apache_->BaseConf(); }
};

TEST_F(ApacheSandbox, ListsTheSitesOfARunningApache) {
    StartApache({{"conf/httpd.conf", Head() +
                                    "Listen 127.0.0.1:@HTTP@\nServerName site.test\nDocumentRoot \"@ROOT@/htdocs\"\n"
                                    "Include conf/extra/httpd-vhosts.conf\n"
                                    "<IfDefine SSL>\nInclude conf/extra/never.conf\n</IfDefine>\n"},
                 {"conf/extra/httpd-vhosts.conf",
                  "<VirtualHost *:@HTTP@>\n    ServerName a.test\n    ServerAlias www.a.test\n"
                  "    DocumentRoot \"@ROOT@/htdocs\"\n</VirtualHost>\n"
                  "# <VirtualHost *:@HTTP@>\n#   ServerName commented.test\n# </VirtualHost>\n"
                  "<VirtualHost 127.0.0.1:@HTTP@>\n  ServerName b.test\n</VirtualHost>\n"
                  "<VirtualHost *:1>\n  ServerName other-port.test\n</VirtualHost>\n"},
                 {"conf/extra/never.conf", "<VirtualHost *:@HTTP@>\nServerName hidden.test\n</VirtualHost>\n"}});
    if (HasFatalFailure()) return;
    std::unique_ptr<KeltoBase> kelto = CreateKelto(kWebServerApache, DeploymentSettings::Read());
    kelto->Initialize(L"https://gateway.test/", httpPort_, httpsPort_);
    EXPECT_EQ(WideToUtf8(kelto->GetWebServiceRoot()), apache_->Root());
    SiteAddrList sites;
    kelto->GetSitesInfo(sites);
    EXPECT_EQ(sites, (SiteAddrList{L"a.test", L"b.test", L"site.test", L"www.a.test"}));
}

TEST_F(ApacheSandbox, RestartIsWaitedForAndChecked) {
    StartApache({{"conf/httpd.conf", Head() + "Listen 127.0.0.1:@HTTP@\nServerName site.test\n"
                                         "DocumentRoot \"@ROOT@/htdocs\"\n"}});
    if (HasFatalFailure()) return;
    const pid_t first = apache_->Pid();
    std::unique_ptr<KeltoBase> kelto = CreateKelto(kWebServerApache, DeploymentSettings::Read());
    kelto->Initialize(L"https://gateway.test/", httpPort_, httpsPort_);
    ASSERT_NO_THROW(kelto->ApplyConfig());
    EXPECT_TRUE(ServesPlainSite("site.test"));
    EXPECT_NE(apache_->Pid(), first);
    // The old master is gone (at most a zombie of this process, which may
    // have inherited the daemon).
    EXPECT_TRUE(CProcessManager::IsProcessGone(static_cast<std::uint32_t>(first)));

    // A configuration httpd refuses: the restart must fail, not pass as done.
    testsupport::WriteFileForTest(apache_->Root() + "conf/httpd.conf",
                                  apache_->Expand(Head() + "Listen 127.0.0.1:@HTTP@\nNoSuchDirective on\n"));
    try {
        kelto->ApplyConfig();
        ADD_FAILURE() << "a server that did not come back was reported as restarted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("httpd did not start"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(testsupport::LoopbackPortAccepts(httpPort_));
}

// httpd -t reads the configuration but does not load certificates: a section
// naming a file that is no certificate passes it and fails the start. The
// deployment must then put every file back and start the old server again.
TEST_F(ApacheSandbox, FailedStartPutsTheOldFilesBack) {
    testsupport::WriteFileForTest(apache_->Root() + "conf/not-a-cert.pem", "not a certificate\n");
    StartApache({{"conf/httpd.conf", Head() + "Listen @HTTP@\nServerName site.test\nDocumentRoot \"@ROOT@/htdocs\"\n"
                                         "LoadModule ssl_module modules/mod_ssl.so\n"
                                         "<VirtualHost *:@HTTP@>\n  ServerName a.test\n"
                                         "  SSLCertificateFile @ROOT@/conf/not-a-cert.pem\n</VirtualHost>\n"}});
    if (HasFatalFailure()) return;
    const auto before = ConfSnapshot();
    auto run = Demo("deploy", {"a.test"}, gateway_->Url(), "", {"--web-type", "1"});
    EXPECT_FALSE(run.exited && run.exitCode == 0) << run.output;
    EXPECT_NE(run.output.find("the previous configuration was put back"), std::string::npos) << run.output;
    EXPECT_EQ(ConfSnapshot(), before);
    EXPECT_TRUE(ServesPlainSite("site.test"));
    EXPECT_FALSE(testsupport::LoopbackPortAccepts(httpsPort_));
}

// httpd matches the address before the name: the new SSL section on all
// addresses never answers 127.0.0.1, where another site's section presents
// its own certificate for a.test. httpd accepts that configuration; the
// deployment must see it (before writing, as httpd will choose the section,
// or else by what is served after the restart), fail and leave the old
// configuration serving.
TEST_F(ApacheSandbox, SectionOnAMoreSpecificAddressAnsweringTheNameFailsTheDeployment) {
    const std::string caDir = testsupport::TestCaDir();
    ASSERT_FALSE(caDir.empty()) << "run inside scripts/testns";
    fs::create_directories(apache_->Root() + "conf/old");
    testsupport::CopyFileForTest(caDir + "/server.crt", apache_->Root() + "conf/old/old.crt");
    testsupport::CopyFileForTest(caDir + "/server.key", apache_->Root() + "conf/old/old.key");
    StartApache({{"conf/httpd.conf", Head() + "Listen @HTTP@\nServerName site.test\nDocumentRoot \"@ROOT@/htdocs\"\n"
                                              "LoadModule ssl_module modules/mod_ssl.so\n"
                                              "Include conf/extra/httpd-vhosts.conf\nInclude conf/extra/httpd-ssl.conf\n"},
                 {"conf/extra/httpd-vhosts.conf",
                  "<VirtualHost *:@HTTP@>\n  ServerName a.test\n  DocumentRoot \"@ROOT@/htdocs\"\n</VirtualHost>\n"},
                 {"conf/extra/httpd-ssl.conf",
                  "Listen @HTTPS@ https\n"
                  "<VirtualHost 127.0.0.1:@HTTPS@>\n  ServerName b.test\n  DocumentRoot \"@ROOT@/htdocs\"\n"
                  "  SSLEngine on\n  SSLCertificateFile \"@ROOT@/conf/old/old.crt\"\n"
                  "  SSLCertificateKeyFile \"@ROOT@/conf/old/old.key\"\n</VirtualHost>\n"}});
    if (HasFatalFailure()) return;
    const auto before = ConfSnapshot();
    const std::string oldTls = PresentedCertificate(httpsPort_, "b.test");
    ASSERT_FALSE(oldTls.empty());

    auto run = Demo("deploy", {"a.test"}, gateway_->Url(), "", {"--web-type", "1"});
    EXPECT_FALSE(run.exited && run.exitCode == 0) << run.output;
    const bool seenBefore = run.output.find("a.test would not be served over HTTPS on port") != std::string::npos;
    const bool seenAfter = run.output.find("does not present the new certificate on port") != std::string::npos &&
                           run.output.find("the previous configuration was put back") != std::string::npos;
    EXPECT_TRUE(seenBefore || seenAfter) << run.output;
    EXPECT_EQ(ConfSnapshot(), before);
    EXPECT_TRUE(ServesPlainSite("site.test"));
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "a.test")), Der(oldTls));
}

struct DeployCase {
    const char* name;
    ConfFiles files;
    std::vector<std::string> domains;   // requested
    std::vector<std::string> tlsNames;  // names that must present the new certificate
    bool tlsBefore = false;             // the HTTPS port serves before the deployment
    std::vector<std::string> untouched = {};  // files the deployment leaves as they were
};

void PrintTo(const DeployCase& c, std::ostream* os) { *os << c.name; }

class ApacheDeploy : public ApacheSandbox, public ::testing::WithParamInterface<DeployCase> {};

TEST_P(ApacheDeploy, CertificateIsServedAndUndoRestoresEveryFile) {
    const DeployCase& c = GetParam();
    const std::string caDir = testsupport::TestCaDir();
    ASSERT_FALSE(caDir.empty()) << "run inside scripts/testns";
    fs::create_directories(apache_->Root() + "conf/old");
    testsupport::CopyFileForTest(caDir + "/server.crt", apache_->Root() + "conf/old/old.crt");
    testsupport::CopyFileForTest(caDir + "/server.key", apache_->Root() + "conf/old/old.key");
    ConfFiles files = c.files;
    files["conf/httpd.conf"] = Head() + files["conf/httpd.conf"];
    {
        // Started from a shell holding a secret, which the launch record keeps.
        ScopedEnv secret(testsupport::kShellSecretName, testsupport::kShellSecret);
        StartApache(files);
    }
    if (HasFatalFailure()) return;
    const auto before = ConfSnapshot();
    const std::string oldTls = c.tlsBefore ? PresentedCertificate(httpsPort_, c.tlsNames.front()) : "";
    if (c.tlsBefore) {
        ASSERT_FALSE(oldTls.empty());
    }

    auto run = Demo("deploy", c.domains, gateway_->Url(), "", {"--web-type", "1"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    ASSERT_FALSE(gateway_->Issued().empty());
    const std::string issued = Der(gateway_->Issued().back());
    std::string output;
    EXPECT_TRUE(apache_->ConfigAccepted(&output)) << output;
    for (const std::string& name : c.tlsNames) {
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, name)), issued) << name;
        Fetch f = Get(Url("https", name, httpsPort_), gateway_->RootPem());
        EXPECT_EQ(f.code, CURLE_OK) << name << ": " << f.error;
        EXPECT_EQ(f.status, 200) << name;
    }
    EXPECT_TRUE(ServesPlainSite("site.test"));
    for (const std::string& file : c.untouched) {
        const std::string path = apache_->Root() + file;
        EXPECT_EQ(ReadFileForTest(path), before.at(path)) << file;
    }
    for (const auto& e : fs::directory_iterator(apache_->Root() + "conf/sslcert")) {
        if (e.path().extension() == ".key") {
            EXPECT_EQ(e.status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
        }
    }

    EXPECT_TRUE(testsupport::RecordHoldsShellSecret(app_));
    EXPECT_EQ(testsupport::StateExposure(app_, "demo_deploy.log", run.output), "");

    auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "1"});
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(testsupport::StateExposure(app_, "demo_deploy.log", undo.output), "");
    EXPECT_EQ(ConfSnapshot(), before);
    EXPECT_TRUE(ServesPlainSite("site.test"));
    if (c.tlsBefore) {
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, c.tlsNames.front())), Der(oldTls));
    } else {
        EXPECT_FALSE(testsupport::LoopbackPortAccepts(httpsPort_));
    }
}

const char* kMain = "Listen @HTTP@\nServerName site.test\nDocumentRoot \"@ROOT@/htdocs\"\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ApacheDeploy,
    ::testing::Values(
        DeployCase{"main_site_only", {{"conf/httpd.conf", kMain}}, {"site.test"}, {"site.test"}},
        DeployCase{"virtual_hosts_with_aliases",
                   {{"conf/httpd.conf", std::string(kMain) + "Include conf/extra/httpd-vhosts.conf\n"},
                    {"conf/extra/httpd-vhosts.conf",
                     "<VirtualHost *:@HTTP@>\n    ServerName a.test\n    ServerAlias www.a.test\n"
                     "    DocumentRoot \"@ROOT@/htdocs\"\n</VirtualHost>\n\n"
                     "<VirtualHost *:@HTTP@>\n    ServerName b.test\n    DocumentRoot \"@ROOT@/htdocs\"\n"
                     "</VirtualHost>\n<VirtualHost *:@HTTP@>\n    ServerName site.test\n"
                     "    DocumentRoot \"@ROOT@/htdocs\"\n</VirtualHost>"}},
                   {"a.test", "www.a.test"},
                   {"a.test", "www.a.test"}},
        // The alias alone: its own SSL copy of the section, the main name untouched.
        DeployCase{"alias_requested_alone",
                   {{"conf/httpd.conf", std::string(kMain) + "Include conf/extra/httpd-vhosts.conf\n"},
                    {"conf/extra/httpd-vhosts.conf",
                     "<VirtualHost *:@HTTP@>\n    ServerName a.test\n    ServerAlias www.a.test\n"
                     "    DocumentRoot \"@ROOT@/htdocs\"\n</VirtualHost>\n"}},
                   {"www.a.test"},
                   {"www.a.test"}},
        DeployCase{"ssl_host_in_httpd_ssl_conf",
                   {{"conf/httpd.conf", std::string(kMain) +
                                       "LoadModule ssl_module modules/mod_ssl.so\n"
                                       "Include conf/extra/httpd-vhosts.conf\nInclude conf/extra/httpd-ssl.conf\n"},
                    {"conf/extra/httpd-vhosts.conf",
                     "<VirtualHost *:@HTTP@>\n  ServerName b.test\n  DocumentRoot \"@ROOT@/htdocs\"\n</VirtualHost>\n"},
                    {"conf/extra/httpd-ssl.conf",
                     "Listen 127.0.0.1:@HTTPS@ https\nSSLSessionCache \"shmcb:logs/ssl_scache(512000)\"\n"
                     "<VirtualHost _default_:@HTTPS@>\n  ServerName b.test\n  DocumentRoot \"@ROOT@/htdocs\"\n"
                     "  SSLEngine on\n  SSLCertificateFile \"@ROOT@/conf/old/old.crt\"\n"
                     "  SSLCertificateKeyFile \"@ROOT@/conf/old/old.key\"\n</VirtualHost>\n"}},
                   {"b.test"},
                   {"b.test"},
                   true},
        DeployCase{"listen_with_address",
                   {{"conf/httpd.conf",
                     "Define SRVROOT \"@ROOT@\"\n"
                     "Listen 127.0.0.1:@HTTP@\nServerName site.test\nDocumentRoot \"${SRVROOT}/htdocs\"\n"
                     "<VirtualHost 127.0.0.1:@HTTP@>\n  ServerName a.test\n  DocumentRoot \"${SRVROOT}/htdocs\"\n"
                     "</VirtualHost>\n<VirtualHost *:@HTTP@>\n  ServerName site.test\n</VirtualHost>\n"}},
                   {"a.test"},
                   {"a.test", "www.a.test"}},
        // A name only a ServerAlias pattern serves belongs to that section,
        // whose folder differs from the main server's.
        DeployCase{"name_served_by_alias_pattern",
                   {{"conf/httpd.conf", std::string(kMain) + "Include conf/extra/httpd-vhosts.conf\n"},
                    {"conf/extra/httpd-vhosts.conf",
                     "<VirtualHost *:@HTTP@>\n    ServerName site.test\n    DocumentRoot \"@ROOT@/htdocs\"\n"
                     "</VirtualHost>\n<VirtualHost *:@HTTP@>\n    ServerName a.test\n    ServerAlias *b.test\n"
                     "    DocumentRoot \"@ROOT@/htdocs-a\"\n</VirtualHost>\n"},
                    {"htdocs-a/index.html", "a site\n"}},
                   {"www.b.test"},
                   {"www.b.test", "b.test"}},
        DeployCase{"name_no_site_serves", {{"conf/httpd.conf", kMain}}, {"c.test"}, {"c.test", "www.c.test"}},
        // The included folder and the site's folder are named in UTF-8: the
        // section is found, auth.txt lands where the site serves it, and the
        // SSL copy goes into the included file.
        DeployCase{"utf8_include_folder_and_document_root",
                   {{"conf/httpd.conf", std::string(kMain) +
                                       "<VirtualHost *:@HTTP@>\n    ServerName site.test\n"
                                       "    DocumentRoot \"@ROOT@/htdocs\"\n</VirtualHost>\n"
                                       "Include \"conf/sites-caf\xc3\xa9/*.conf\"\n"},
                    {"conf/sites-caf\xc3\xa9/a.conf",
                     "<VirtualHost *:@HTTP@>\n    ServerName a.test\n    ServerAlias www.a.test\n"
                     "    DocumentRoot \"@ROOT@/htdocs-\xe4\xb8\xad\"\n</VirtualHost>\n"},
                    {"htdocs-\xe4\xb8\xad/index.html", "a site\n"}},
                   {"a.test", "www.a.test"},
                   {"a.test", "www.a.test"}},
        // The TLS section's certificate lines stand in a snippet that another
        // site's section includes too, and httpd reads it before the HTTP
        // section: the snippet stays, the new lines follow its include and win.
        DeployCase{"certificate_lines_in_a_shared_snippet",
                   {{"conf/httpd.conf", std::string(kMain) +
                                       "LoadModule ssl_module modules/mod_ssl.so\n"
                                       "Include conf/extra/httpd-ssl.conf\nInclude conf/extra/httpd-vhosts.conf\n"},
                    {"conf/extra/httpd-vhosts.conf",
                     "<VirtualHost *:@HTTP@>\n  ServerName b.test\n  DocumentRoot \"@ROOT@/htdocs\"\n</VirtualHost>\n"},
                    {"conf/extra/httpd-ssl.conf",
                     "Listen 127.0.0.1:@HTTPS@ https\n"
                     "<VirtualHost _default_:@HTTPS@>\n  ServerName b.test\n  DocumentRoot \"@ROOT@/htdocs\"\n"
                     "  Include conf/snippets/ssl-site.conf\n</VirtualHost>\n"
                     "<VirtualHost _default_:@HTTPS@>\n  ServerName c.test\n  DocumentRoot \"@ROOT@/htdocs\"\n"
                     "  <IfModule ssl_module>\n    Include conf/snippets/ssl-site.conf\n  </IfModule>\n"
                     "</VirtualHost>\n"},
                    {"conf/snippets/ssl-site.conf",
                     "SSLEngine on\nSSLCertificateFile \"@ROOT@/conf/old/old.crt\"\n"
                     "SSLCertificateKeyFile conf/old/old.key\nSSLProtocol -all +TLSv1.2 +TLSv1.3\n"}},
                   {"b.test"},
                   {"b.test"},
                   true,
                   {"conf/snippets/ssl-site.conf"}},
        // ServerName and DocumentRoot in a snippet both sections of the site
        // include: the site is found, auth.txt goes to its own folder and
        // its TLS section gets the certificate.
        DeployCase{"name_and_folder_in_a_snippet_of_both_sections",
                   {{"conf/httpd.conf", std::string(kMain) +
                                       "LoadModule ssl_module modules/mod_ssl.so\n"
                                       "Include conf/extra/httpd-vhosts.conf\nInclude conf/extra/httpd-ssl.conf\n"},
                    {"conf/extra/httpd-vhosts.conf",
                     "<VirtualHost *:@HTTP@>\n  Include conf/snippets/site-b.conf\n</VirtualHost>\n"
                     "<VirtualHost *:@HTTP@>\n  ServerName site.test\n  DocumentRoot \"@ROOT@/htdocs\"\n</VirtualHost>\n"},
                    {"conf/extra/httpd-ssl.conf",
                     "Listen 127.0.0.1:@HTTPS@ https\n"
                     "<VirtualHost _default_:@HTTPS@>\n  Include conf/snippets/site-b.conf\n  SSLEngine on\n"
                     "  SSLCertificateFile \"@ROOT@/conf/old/old.crt\"\n"
                     "  SSLCertificateKeyFile \"@ROOT@/conf/old/old.key\"\n</VirtualHost>\n"},
                    {"conf/snippets/site-b.conf", "ServerName b.test\nDocumentRoot \"@ROOT@/htdocs-b\"\n"},
                    {"htdocs-b/index.html", "b site\n"}},
                   {"b.test"},
                   {"b.test"},
                   true,
                   {"conf/snippets/site-b.conf"}}),
    [](const ::testing::TestParamInfo<DeployCase>& info) { return std::string(info.param.name); });

}  // namespace
