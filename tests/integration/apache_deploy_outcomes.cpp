// Layouts of an Apache httpd configuration that a deployment could get
// half right. Each runs the whole deployment against a real Apache and the
// local test gateway and ends one of two ways: every requested name is
// served on the HTTPS port with the new certificate (a TLS handshake per
// name, and httpd -t accepts the files without a warning), or the run fails
// with a clear text, the configuration and site folders hold exactly what
// they held (no certificate, key or folder of the failed run left behind),
// and the plain site is still served, each name presented what it was before.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Spawn.h"
#include "support/ApacheServer.h"
#include "support/FreePort.h"
#include "support/DeploySandbox.h"
#include "support/PackagedLayout.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Der;
using testsupport::Get;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;
using testsupport::TreeDifferences;
using testsupport::TreeSnapshot;

using ConfFiles = std::map<std::string, std::string>;

// Where a failing run stops. From the configuration step on, the gateway has
// issued a certificate and the run has written it into the server's folder.
enum class FailsAt { BeforeGateway, Configuration, ConfigTest, Start };

struct Outcome {
    const char* name;
    ConfFiles files{};                   // below the root; conf/httpd.conf follows the shared head
    std::vector<std::string> domains{};  // requested
    std::string address = "127.0.0.1";  // where the names are served
    std::string failure{};               // empty: must succeed; else a piece of the failure text
    std::string rootName = "apache";
    // Served over plain HTTP on the HTTPS port before and after (another
    // site's), and a name that no section carrying the new certificate
    // may serve (the certificate lacks it).
    std::string plainOnHttps{}, uncovered{};
    std::string httpsBody = "plain site\n";  // what the first name serves over HTTPS
    bool chainless = false;                  // the gateway issues without intermediates
    FailsAt failsAt = FailsAt::BeforeGateway;  // for a failure
};

void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }

class ApacheDeployOutcome : public testsupport::DeployWithGateway, public ::testing::WithParamInterface<Outcome> {
protected:
    void SetUp() override {
        testsupport::DeployWithGateway::SetUp();
        apache_ = std::make_unique<testsupport::ApacheServer>(base_ + "/" + GetParam().rootName);
        apache_->Layout();
        fs::create_directories(apache_->Root() + "site-b");
        fs::permissions(apache_->Root() + "site-b", fs::perms::owner_all | fs::perms::group_read |
                                                        fs::perms::group_exec | fs::perms::others_read |
                                                        fs::perms::others_exec);
        testsupport::WriteFileForTest(apache_->Root() + "site-b/index.html", "site b\n");
    }
    void TearDown() override {
        apache_->Stop();
        if (HasFailure()) std::cerr << apache_->Diagnostics() << "\n";
        testsupport::DeployWithGateway::TearDown();
    }
    std::map<std::string, std::string> ConfSnapshot() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(apache_->Root() + "conf")) {
            const std::string p = e.path().string();
            if (e.is_regular_file() && p.find("/sslcert/") == std::string::npos) out[p] = ReadFileForTest(p);
        }
        return out;
    }
    std::string PlainBody() {
        for (int i = 0; i < 100; ++i) {
            auto f = Get(Url("http", "site.test", httpPort_));
            if (f.status == 200) return f.body;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
    bool PlainOnHttpsPort(const std::string& name) {
        auto f = Get(Url("http", name, httpsPort_));
        return f.status == 200 && f.body == "site b\n";
    }
    // Whether a VirtualHost on the HTTPS port in any file under conf/ names
    // `name` (ServerName or ServerAlias).
    bool HttpsSectionNames(const std::string& name) const {
        const std::string port = ":" + std::to_string(httpsPort_);
        for (const auto& [path, text] : ConfSnapshot()) {
            std::istringstream in(text);
            bool inside = false;
            for (std::string line; std::getline(in, line);) {
                std::istringstream words(line);
                std::string first, word;
                words >> first;
                if (first.rfind("<VirtualHost", 0) == 0) inside = line.find(port + ">") != std::string::npos ||
                                                                    line.find(port + " ") != std::string::npos;
                if (first == "</VirtualHost>") inside = false;
                if (!inside || (first != "ServerName" && first != "ServerAlias")) continue;
                while (words >> word) {
                    if (word == name) return true;
                }
            }
        }
        return false;
    }
    std::unique_ptr<testsupport::ApacheServer> apache_;
};

TEST_P(ApacheDeployOutcome, ServedWithTheNewCertificateOrRefusedUnchanged) {
    const Outcome& c = GetParam();
    const std::string caDir = testsupport::TestCaDir();
    ASSERT_FALSE(caDir.empty()) << "run inside scripts/testns";
    fs::create_directories(apache_->Root() + "conf/old");
    testsupport::CopyFileForTest(caDir + "/server.crt", apache_->Root() + "conf/old/old.crt");
    testsupport::CopyFileForTest(caDir + "/server.key", apache_->Root() + "conf/old/old.key");
    ConfFiles files = c.files;
    files["conf/httpd.conf"] = apache_->BaseConf() + files["conf/httpd.conf"];
    // A third port, for a TLS section the deployment must leave alone.
    const std::string alt = std::to_string(testsupport::FreePort());
    for (auto& [name, text] : files) text = testsupport::ReplaceAll(text, "@ALT@", alt);
    std::string why;
    ASSERT_TRUE(apache_->Start(files, &why)) << why;
    httpPort_ = apache_->HttpPort();
    httpsPort_ = apache_->HttpsPort();
    if (!c.plainOnHttps.empty()) {
        ASSERT_TRUE(PlainOnHttpsPort(c.plainOnHttps));
    }
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const char* folder : {"conf", "htdocs", "site-b"}) before[folder] = TreeSnapshot(apache_->Root() + folder);
    std::vector<std::string> presentedBefore;
    for (const std::string& name : c.domains) {
        presentedBefore.push_back(Der(PresentedCertificate(httpsPort_, name, c.address)));
    }
    // What the HTTP port answers for site.test (the main server, or the first
    // section on the port when site.test has none): it must go on doing so.
    const std::string plain = PlainBody();
    ASSERT_FALSE(plain.empty());

    gateway_->SetChainless(c.chainless);
    auto run = Demo("deploy", c.domains, gateway_->Url(), "", {"--web-type", "1"});
    if (!c.plainOnHttps.empty()) {
        EXPECT_TRUE(PlainOnHttpsPort(c.plainOnHttps)) << "the other site on the HTTPS port was broken";
    }
    if (!c.failure.empty()) {
        EXPECT_FALSE(run.exited && run.exitCode == 0) << run.output;
        EXPECT_NE(run.output.find(c.failure), std::string::npos) << run.output;
        if (c.failsAt == FailsAt::BeforeGateway) {
            EXPECT_EQ(gateway_->Count("authorizationRequest"), 0);
            EXPECT_EQ(gateway_->Count("certificateRequest"), 0);
        } else {
            EXPECT_FALSE(gateway_->Issued().empty()) << "the run failed before a certificate was issued";
        }
        for (const auto& [folder, tree] : before) {
            EXPECT_EQ(TreeDifferences(tree, TreeSnapshot(apache_->Root() + folder)), "") << folder;
        }
        EXPECT_EQ(PlainBody(), plain) << "the server stopped serving";
        for (std::size_t i = 0; i < c.domains.size(); ++i) {
            EXPECT_EQ(Der(PresentedCertificate(httpsPort_, c.domains[i], c.address)), presentedBefore[i])
                << c.domains[i];
        }
        return;
    }
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    ASSERT_FALSE(gateway_->Issued().empty());
    const std::string issued = Der(gateway_->Issued().back());
    // The gateway was told the version the program itself reports.
    const auto v = platform::RunCommand({apache_->Root() + "bin/httpd", "-v"}, std::chrono::seconds(20));
    const std::size_t at = v.output.find("Apache/");
    ASSERT_NE(at, std::string::npos) << v.output;
    const std::string version = v.output.substr(at + 7, v.output.find_first_not_of("0123456789.", at + 7) - at - 7);
    for (const auto& x : gateway_->Exchanges()) {
        if (x.type == "challengeRequest") {
            EXPECT_NE(x.body.find("\"" + version + "\""), std::string::npos) << x.body;
        }
    }
    std::string output;
    EXPECT_TRUE(apache_->ConfigAccepted(&output)) << output;
    EXPECT_EQ(output.find("arning"), std::string::npos) << output;
    for (const std::string& name : c.domains) {
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, name, c.address)), issued) << name;
    }
    if (c.address == "127.0.0.1") {
        auto f = Get(Url("https", c.domains.front(), httpsPort_), gateway_->RootPem());
        EXPECT_EQ(f.body, c.httpsBody) << f.error;
    }
    if (!c.uncovered.empty()) {
        EXPECT_FALSE(HttpsSectionNames(c.uncovered)) << c.uncovered;
    }
    EXPECT_EQ(PlainBody(), plain);

    // The renewal edits what the first run wrote: the names move to the
    // next certificate.
    auto again = Demo("deploy", c.domains, gateway_->Url(), "", {"--web-type", "1"});
    ASSERT_TRUE(again.exited && again.exitCode == 0) << again.output;
    const std::string renewed = Der(gateway_->Issued().back());
    ASSERT_NE(renewed, issued);
    for (const std::string& name : c.domains) {
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, name, c.address)), renewed) << name;
    }
    EXPECT_TRUE(apache_->ConfigAccepted(&output)) << output;
    EXPECT_EQ(PlainBody(), plain);
}

const std::string kMain = "Listen @HTTP@\nServerName site.test\nDocumentRoot \"@ROOT@/htdocs\"\n";
const std::string kSsl = "LoadModule ssl_module modules/mod_ssl.so\n";
const std::string kOldCert =
    "  SSLEngine on\n  SSLCertificateFile \"@ROOT@/conf/old/old.crt\"\n"
    "  SSLCertificateKeyFile \"@ROOT@/conf/old/old.key\"\n";
std::string Section(const std::string& on, const std::string& names, const std::string& rest = "",
                    const std::string& root = "site-b") {
    return "<VirtualHost " + on + ">\n  ServerName " + names + "\n  DocumentRoot \"@ROOT@/" + root + "\"\n" + rest +
           "</VirtualHost>\n";
}

const std::string kProxy =
    "LoadModule proxy_module modules/mod_proxy.so\nLoadModule proxy_http_module modules/mod_proxy_http.so\n";

INSTANTIATE_TEST_SUITE_P(
    Layouts, ApacheDeployOutcome,
    ::testing::Values(
        // A site whose requests go to an application cannot serve the
        // domain check's file from its folder: the check before the gateway
        // says so.
        Outcome{"site_whose_requests_go_to_an_application",
                {{"conf/httpd.conf", kMain + kProxy + Section("*:@HTTP@", "site.test", "", "htdocs") +
                                         Section("*:@HTTP@", "a.test", "  ProxyPass / http://127.0.0.1:@ALT@/\n")}},
                {"a.test"}, "127.0.0.1", "the gateway fetches it the same way and would refuse the domain"},
        // The alias requested while its main name's TLS section also lists it:
        // that section comes first on the port and would keep answering for it.
        Outcome{"alias_of_a_tls_section_requested",
                {{"conf/httpd.conf", kMain + kSsl + "Listen @HTTPS@\n" +
                                    Section("*:@HTTP@", "a.test\n  ServerAlias www.a.test") +
                                    Section("*:@HTTPS@", "a.test\n  ServerAlias www.a.test", kOldCert)}},
                {"www.a.test"}, "127.0.0.1", "", "apache", "", "", "site b\n"},
        // The alias alone, not a www twin: its own SSL copy, which carries
        // no name the certificate lacks.
        Outcome{"alias_requested_alone",
                {{"conf/httpd.conf", kMain + Section("*:@HTTP@", "a.test\n  ServerAlias b.test")}},
                {"b.test"}, "127.0.0.1", "", "apache", "", "a.test", "site b\n"},
        Outcome{"tls_section_on_another_port",
                {{"conf/httpd.conf", kMain + kSsl + "Listen @ALT@\n" + Section("*:@HTTP@", "a.test") +
                                    Section("*:@ALT@", "a.test", kOldCert)}},
                {"a.test"}, "127.0.0.1", "", "apache", "", "", "site b\n"},
        Outcome{"section_on_both_ports_without_a_certificate",
                {{"conf/httpd.conf", kMain + "Listen @HTTPS@\n" + Section("*:@HTTP@ *:@HTTPS@", "a.test")}},
                {"a.test"}, "127.0.0.1", "", "apache", "", "", "site b\n"},
        Outcome{"section_on_both_ports_certificate_from_the_main_server",
                {{"conf/httpd.conf", kMain + kSsl + "Listen @HTTPS@\n"
                                "SSLCertificateFile \"@ROOT@/conf/old/old.crt\"\n"
                                "SSLCertificateKeyFile \"@ROOT@/conf/old/old.key\"\n" +
                                    Section("*:@HTTP@ *:@HTTPS@", "a.test")}},
                {"a.test"}, "127.0.0.1", "", "apache", "", "", "site b\n"},
        // The main server names a certificate but serves plain HTTP: TLS for
        // it must not reach the HTTP port.
        Outcome{"main_server_with_certificate_lines_requested",
                {{"conf/httpd.conf", kMain + kSsl + "Listen @HTTPS@\n"
                                "SSLCertificateFile \"@ROOT@/conf/old/old.crt\"\n"
                                "SSLCertificateKeyFile \"@ROOT@/conf/old/old.key\"\n"}},
                {"site.test"}},
        // The TLS section's certificate lines stand in a file it includes:
        // the new ones follow the include, and so do the renewal's.
        Outcome{"certificate_lines_in_an_included_file",
                {{"conf/httpd.conf", kMain + kSsl + "Listen @HTTPS@\n" + Section("*:@HTTP@", "a.test") +
                                    Section("*:@HTTPS@", "a.test", "  Include conf/snippets/tls.conf\n")},
                 {"conf/snippets/tls.conf", kOldCert}},
                {"a.test"}, "127.0.0.1", "", "apache", "", "", "site b\n"},
        // An included certificate without its key line: httpd would pair the
        // new certificate with the wrong key and not start.
        Outcome{"included_certificate_without_its_key_line",
                {{"conf/httpd.conf", kMain + kSsl + "Listen @HTTPS@\n" + Section("*:@HTTP@", "a.test") +
                                    Section("*:@HTTPS@", "a.test",
                                            "  SSLCertificateKeyFile \"@ROOT@/conf/old/old.key\"\n"
                                            "  Include conf/snippets/tls.conf\n")},
                 {"conf/snippets/tls.conf", "SSLEngine on\nSSLCertificateFile \"@ROOT@/conf/old/old.crt\"\n"}},
                {"a.test"}, "127.0.0.1", "tls.conf line 2: the included SSLCertificateFile and SSLCertificateKeyFile"},
        Outcome{"address_that_begins_like_127_0_0_1",
                {{"conf/httpd.conf", kMain + Section("127.0.0.10:@HTTP@", "ten.test")}}, {"ten.test"}, "127.0.0.10"},
        // A section on an address no interface has never answers.
        Outcome{.name = "address_that_is_not_this_machines",
                .files = {{"conf/httpd.conf", kMain + Section("203.0.113.5:@HTTP@", "c.test", "", "htdocs")}},
                .domains = {"c.test"},
                .failure = "would not be served",
                .failsAt = FailsAt::Configuration},
        Outcome{"root_folder_with_accent_and_chinese", {{"conf/httpd.conf", kMain}}, {"site.test"}, "127.0.0.1", "",
                "apache-é-中"},
        Outcome{.name = "another_sites_plain_section_on_the_https_port",
                .files = {{"conf/httpd.conf", kMain + "Listen @HTTPS@\n" + Section("*:@HTTPS@", "b.test") +
                                                  Section("*:@HTTP@", "a.test")}},
                .domains = {"a.test"},
                .failure = "on the HTTPS port",
                .plainOnHttps = "b.test",
                .failsAt = FailsAt::Configuration},
        Outcome{"sites_only_in_included_files",
                {{"conf/httpd.conf", "Listen @HTTP@\nServerName localhost\nIncludeOptional conf/sites/*.conf\n"},
                 {"conf/sites/site.conf", Section("*:@HTTP@", "site.test", "", "htdocs") + Section("*:@HTTP@", "b.test")}},
                {"site.test"}},
        Outcome{"requested_site_in_an_included_file",
                {{"conf/httpd.conf", kMain + "Include conf/sites/b.conf\n"}, {"conf/sites/b.conf", Section("*:@HTTP@", "b.test")}},
                {"b.test"}, "127.0.0.1", "", "apache", "", "", "site b\n"},
        // a.test's section also answers for b.test; the certificate names a.test
        // (and its www twin) only.
        Outcome{"alias_the_certificate_lacks",
                {{"conf/httpd.conf", kMain + Section("*:@HTTP@", "a.test\n  ServerAlias b.test")}},
                {"a.test"}, "127.0.0.1", "", "apache", "", "b.test", "site b\n"},
        // Stripping the name from a working TLS section would take HTTPS from it.
        Outcome{.name = "tls_section_also_serving_a_name_the_certificate_lacks",
                .files = {{"conf/httpd.conf", kMain + kSsl + "Listen @HTTPS@\n" + Section("*:@HTTP@", "a.test") +
                                                  Section("*:@HTTPS@", "a.test\n  ServerAlias b.test", kOldCert)}},
                .domains = {"a.test"},
                .failure = "also serves b.test, which the new certificate does not name",
                .failsAt = FailsAt::BeforeGateway},
        // A wildcard alias of a TLS section: no certificate of this system
        // names it, so every x.a.test would lose its certificate.
        Outcome{.name = "tls_section_with_a_wildcard_alias",
                .files = {{"conf/httpd.conf", kMain + kSsl + "Listen @HTTPS@\n" + Section("*:@HTTP@", "a.test") +
                                                  Section("*:@HTTPS@", "a.test\n  ServerAlias *.a.test", kOldCert)}},
                .domains = {"a.test"},
                .failure = "also serves *.a.test, which the new certificate does not name",
                .failsAt = FailsAt::BeforeGateway},
        // b.test among other names of a plain section and with a TLS section
        // of its own: the run again (below) certifies the same names.
        Outcome{"name_among_others_and_in_a_tls_section_of_its_own",
                {{"conf/httpd.conf", kMain + kSsl + "Listen @HTTPS@\n" +
                                         Section("*:@HTTP@", "site.test\n  ServerAlias b.test x.test", "", "site-b") +
                                         Section("*:@HTTPS@", "b.test", kOldCert)}},
                {"b.test"}, "127.0.0.1", "", "apache", "", "", "site b\n"},
        // Content for a module httpd has not loaded is not read.
        Outcome{"tls_section_inside_ifmodule_ssl_module",
                {{"conf/httpd.conf", kMain + Section("*:@HTTP@", "b.test") +
                                    "<IfModule ssl_module>\nListen @HTTPS@\n" +
                                    Section("*:@HTTPS@", "b.test", kOldCert) + "</IfModule>\n"}},
                {"b.test"}, "127.0.0.1", "", "apache", "", "", "site b\n"},
        Outcome{.name = "site_only_while_ssl_is_not_loaded",
                .files = {{"conf/httpd.conf",
                           kMain + "<IfModule !ssl_module>\n" + Section("*:@HTTP@", "a.test") + "</IfModule>\n"}},
                .domains = {"a.test"},
                .failure = "ssl_module",
                .failsAt = FailsAt::Configuration},
        // Read only once ssl_module is loaded, which the edit does: httpd -t
        // then refuses the missing file, and the edit is taken back.
        Outcome{.name = "configuration_the_server_refuses",
                .files = {{"conf/httpd.conf", kMain + "<IfModule ssl_module>\n  SSLCACertificateFile "
                                                      "\"@ROOT@/conf/old/gone.crt\"\n</IfModule>\n" +
                                                  Section("*:@HTTP@", "a.test")}},
                .domains = {"a.test"},
                .failure = "refuses the new configuration",
                .failsAt = FailsAt::ConfigTest},
        // httpd -t does not read certificates: one that is none passes it
        // and fails the start, so the configuration of before is put back
        // and started, presenting b.test's certificate as it did.
        Outcome{.name = "new_configuration_does_not_start",
                .files = {{"conf/httpd.conf", kMain + kSsl + "Listen @HTTPS@\n" +
                                                  Section("*:@HTTPS@", "b.test", kOldCert) +
                                                  Section("*:@HTTP@", "a.test",
                                                          "  SSLCertificateFile \"@ROOT@/conf/not-a-cert.pem\"\n")},
                          {"conf/not-a-cert.pem", "not a certificate\n"}},
                .domains = {"a.test"},
                .failure = "the previous configuration was put back",
                .failsAt = FailsAt::Start},
        // Debian's ports.conf idiom: the HTTPS Listen waits for ssl_module
        // in a file of its own; loading the module must not add a second.
        Outcome{"listen_inside_ifmodule_in_an_included_file",
                {{"conf/httpd.conf", kMain + "Include conf/ports.conf\n" + Section("*:@HTTP@", "b.test")},
                 {"conf/ports.conf", "<IfModule ssl_module>\n  Listen @HTTPS@\n</IfModule>\n"}},
                {"b.test"}, "127.0.0.1", "", "apache", "", "", "site b\n"},
        // The TLS section with the twin as alias is read before another file.
        Outcome{"twin_alias_in_an_earlier_file",
                {{"conf/httpd.conf", kMain + kSsl + "Listen @HTTPS@\nInclude conf/sites\n"},
                 {"conf/sites/1.conf", Section("*:@HTTP@", "a.test\n  ServerAlias www.a.test") +
                                           Section("*:@HTTPS@", "a.test\n  ServerAlias www.a.test", kOldCert)},
                 {"conf/sites/2.conf", Section("*:@HTTP@", "b.test")}},
                {"a.test", "www.a.test"}, "127.0.0.1", "", "apache", "", "", "site b\n"},
        Outcome{"dot_file_in_a_folder_included_with_a_trailing_slash",
                {{"conf/httpd.conf", kMain + "Include conf/sites/\n"}, {"conf/sites/.b.conf", Section("*:@HTTP@", "b.test")}},
                {"b.test"}, "127.0.0.1", "", "apache", "", "", "site b\n"},
        Outcome{"certificate_without_intermediates",
                {{"conf/httpd.conf", kMain + Section("*:@HTTP@", "b.test")}},
                {"b.test"}, "127.0.0.1", "", "apache", "", "", "site b\n", true},
        Outcome{"site_inside_ifmodule_of_a_module_not_loaded",
                {{"conf/httpd.conf", kMain + "<IfModule mod_nosuch.c>\n" + Section("*:@HTTP@", "a.test") +
                                    "</IfModule>\n"}},
                {"a.test"}}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

}  // namespace
