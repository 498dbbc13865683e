// Whole deployments into Apache httpd as distributions lay it out: Debian's
// /etc/apache2 (envvars, ports.conf, mods-enabled and sites-enabled links)
// started by apache2ctl, and an RHEL-style /etc/httpd (conf.d, conf.modules.d)
// run by the same program with -d/-f. Copies of the trees are bound over
// their places in a private mount and network namespace; the server has
// ports 80 and 443. Each deployment must pass the server's own test, present
// the new certificate for the name, keep HTTP answering, and its undo must
// bring back every file of the tree byte for byte, leaving nothing new.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Spawn.h"
#include "support/DeploySandbox.h"
#include "support/FailedRunCheck.h"
#include "support/FreePort.h"
#include "support/InheritedCertificate.h"
#include "support/PackagedLayout.h"
#include "support/RedirectingSite.h"
#include "support/ServerChecks.h"
#include "support/ServerRun.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Der;
using testsupport::Fetch;
using testsupport::Get;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;
using testsupport::TreeSnapshot;
using testsupport::WriteFileForTest;

const testsupport::PackagedService kDebianApache{
    "apache2", {"/usr/sbin/apache2ctl", "start"}, "/run/apache2/apache2.pid", 80, {"/var/log/apache2/error.log"},
    SIGTERM};

const testsupport::PackagedService kRhelHttpd{"httpd",
                                              {"/usr/sbin/apache2", "-d", "/etc/httpd", "-f",
                                               "/etc/httpd/conf/httpd.conf", "-k", "start"},
                                              "/run/httpd/httpd.pid",
                                              80,
                                              {"/var/log/apache2/error_log"},
                                              SIGTERM};

// An RHEL-style tree: modules from conf.modules.d, sites from conf.d,
// modules/ and logs/ links beside conf/.
const std::vector<std::pair<std::string, std::string>> kRhelTree{
    {"conf/httpd.conf",
     "ServerRoot \"/etc/httpd\"\nListen 80\nInclude conf.modules.d/*.conf\nUser www-data\nGroup www-data\n"
     "ServerName localhost\nPidFile /run/httpd/httpd.pid\nDefaultRuntimeDir /run/httpd\nErrorLog logs/error_log\n"
     "DocumentRoot \"/var/www/html\"\n<Directory \"/var/www\">\n    Require all granted\n</Directory>\n"
     "TypesConfig /etc/mime.types\nIncludeOptional conf.d/*.conf\n"},
    {"conf.modules.d/00-base.conf",
     "LoadModule mpm_event_module modules/mod_mpm_event.so\nLoadModule authz_core_module modules/mod_authz_core.so\n"
     "LoadModule mime_module modules/mod_mime.so\nLoadModule dir_module modules/mod_dir.so\n"},
    {"modules", "@link /usr/lib/apache2/modules"},
    {"logs", "@link /var/log/apache2"},
};

class PackagedApache : public testsupport::PackagedSandbox {
protected:
    testsupport::PackagedTrees Trees() const override {
        // A copy of /etc first: room for /etc/httpd, seen by us only.
        return {80, 443, {"/etc", "/etc/apache2", "/var/www"}, {{"/var/log/apache2", 0755, ""}}, true};
    }
};

using PackagedApacheWithGateway = testsupport::WithGateway<PackagedApache>;

struct PackagedCase {
    const char* name;
    std::string tree;  // "/etc/apache2" or "/etc/httpd"
    // path below the tree -> text; "@link " entries name a link's target.
    std::vector<std::pair<std::string, std::string>> files;
    std::string domain;
    std::string siteFile;  // the file whose section must name the new certificate
    bool tlsBefore = false;
    std::vector<std::string> untouched = {};  // below the tree: files the deployment leaves as they were
};

void PrintTo(const PackagedCase& c, std::ostream* os) { *os << c.name; }

const char* kPlainSite =
    "<VirtualHost *:80>\n\tServerName @NAME@\n\tServerAlias www.@NAME@\n\tDocumentRoot /var/www/site\n"
    "\tErrorLog ${APACHE_LOG_DIR}/site_error.log\n</VirtualHost>\n";
const char* kRhelSite =
    "<VirtualHost *:80>\n\tServerName @NAME@\n\tDocumentRoot /var/www/site\n</VirtualHost>\n";
const char* kTlsSite =
    "<VirtualHost *:443>\n\tServerName @NAME@\n\tDocumentRoot /var/www/site\n\tSSLEngine on\n"
    "\tSSLCertificateFile /etc/apache2/ssl/old.crt\n\tSSLCertificateKeyFile /etc/apache2/ssl/old.key\n"
    "</VirtualHost>\n";

class ApachePackagedDeploy : public PackagedApacheWithGateway, public ::testing::WithParamInterface<PackagedCase> {};

TEST_P(ApachePackagedDeploy, SiteGetsTheCertificateWhereItStandsAndUndoLeavesTheTreeAsItWas) {
    const PackagedCase& c = GetParam();
    const bool rhel = c.tree == "/etc/httpd";
    if (rhel) {
        fs::create_directories("/etc/httpd");  // in our copy of /etc
        fs::create_directories("/run/httpd");
    }
    std::vector<std::pair<std::string, std::string>> files = rhel ? kRhelTree : decltype(kRhelTree){};
    files.insert(files.end(), c.files.begin(), c.files.end());
    for (const auto& [path, text] : files) {
        const std::string at = c.tree + "/" + path;
        fs::create_directories(fs::path(at).parent_path());
        if (text.starts_with("@link ")) fs::create_symlink(text.substr(6), at);
        else WriteFileForTest(at, testsupport::ReplaceAll(text, "@NAME@", c.domain));
    }
    if (c.tlsBefore) {
        ASSERT_TRUE(testsupport::PlaceOldCertificate(c.tree + "/ssl")) << "run inside scripts/testns";
    }
    const auto etcBefore = TreeSnapshot(c.tree);
    const std::string portsBefore = rhel ? "" : ReadFileForTest("/etc/apache2/ports.conf");
    const auto wwwBefore = TreeSnapshot("/var/www");
    std::string why;
    ASSERT_TRUE(layout_->Start(rhel ? kRhelHttpd : kDebianApache, &why)) << why;
    const std::string oldTls = c.tlsBefore ? PresentedCertificate(443, c.domain) : "";
    if (c.tlsBefore) {
        ASSERT_FALSE(oldTls.empty());
    }
    // Restarted without a supervisor, the master runs as it ran: init
    // scripts and monitoring see the same command, environment and folder.
    const testsupport::ListenerSeen before = testsupport::SeeListener(80);
    ASSERT_GT(before.pid, 0);
    auto sameMaster = [&](const char* when) {
        EXPECT_EQ(testsupport::RunDifferences(before, testsupport::SeeListener(80), true), "") << when;
    };

    auto run = Demo("deploy", {c.domain}, gateway_->Url(), "", {"--web-type", "1"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    sameMaster("after the deployment");
    ASSERT_FALSE(gateway_->Issued().empty());
    const std::string issued = Der(gateway_->Issued().back());

    // The layout's own test: Debian's control script reads envvars itself.
    auto test = rhel ? platform::RunCommand(
                           {"/usr/sbin/apache2", "-d", "/etc/httpd", "-f", "/etc/httpd/conf/httpd.conf", "-t"}, 20s)
                     : platform::RunCommand({"/usr/sbin/apache2ctl", "configtest"}, 20s);
    EXPECT_TRUE(test.exited && test.exitCode == 0) << test.output;
    EXPECT_EQ(Der(PresentedCertificate(443, c.domain)), issued);
    Fetch tls = Get("https://" + c.domain + "/", gateway_->RootPem());
    EXPECT_EQ(tls.status, 200) << tls.error;
    Fetch plain = Get("http://" + c.domain + "/");
    EXPECT_EQ(plain.body, "plain site\n") << plain.error;
    Fetch stock = Get("http://127.0.0.1/");
    EXPECT_EQ(stock.status, 200) << "the stock default site: " << stock.error;

    // Beside the site's section; the files in the configuration's folder,
    // root's alone; links stay links.
    const std::string certDir = c.tree + (rhel ? "/conf/sslcert" : "/sslcert");
    const std::string crt = certDir + "/" + c.domain + ".crt";
    EXPECT_NE(ReadFileForTest(c.tree + "/" + c.siteFile).find(crt), std::string::npos)
        << ReadFileForTest(c.tree + "/" + c.siteFile);
    const auto etcDeployed = TreeSnapshot(c.tree);
    for (const std::string& file : c.untouched) {
        EXPECT_EQ(etcDeployed.at("/" + file), etcBefore.at("/" + file)) << file;
    }
    EXPECT_EQ(fs::status(certDir).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(certDir + "/" + c.domain + ".key").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& [path, text] : files) {
        if (text.starts_with("@link ")) {
            EXPECT_TRUE(fs::is_symlink(c.tree + "/" + path)) << path;
        }
    }
    if (!rhel && !c.tlsBefore) {
        for (const char* name : {"ssl.load", "ssl.conf", "socache_shmcb.load"}) {
            const fs::path link = "/etc/apache2/mods-enabled/" + std::string(name);
            EXPECT_TRUE(fs::is_symlink(link)) << name;
            EXPECT_EQ(fs::read_symlink(link), fs::path("../mods-available/" + std::string(name)));
        }
        // ports.conf already listens on 443 once the module is loaded.
        EXPECT_EQ(ReadFileForTest("/etc/apache2/ports.conf"), portsBefore);
    }

    auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "1"});
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    sameMaster("after the undo");
    EXPECT_EQ(testsupport::TreeDifferences(etcBefore, TreeSnapshot(c.tree)), "");
    EXPECT_EQ(testsupport::TreeDifferences(wwwBefore, TreeSnapshot("/var/www")), "");
    Fetch again = Get("http://" + c.domain + "/");
    EXPECT_EQ(again.body, "plain site\n") << again.error;
    if (c.tlsBefore) {
        EXPECT_EQ(Der(PresentedCertificate(443, c.domain)), Der(oldTls));
    } else {
        EXPECT_EQ(PresentedCertificate(443, c.domain), "") << "the undone server still speaks TLS";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApachePackagedDeploy,
    ::testing::Values(
        PackagedCase{"debian_sites_enabled_link_ssl_not_enabled",
                     "/etc/apache2",
                     {{"sites-available/site.test.conf", kPlainSite},
                      {"sites-enabled/site.test.conf", "@link ../sites-available/site.test.conf"}},
                     "site.test",
                     "sites-available/site.test.conf"},
        PackagedCase{"debian_renewal_of_a_sites_own_tls_section",
                     "/etc/apache2",
                     {{"sites-available/b.test.conf", std::string(kPlainSite) + kTlsSite},
                      {"sites-enabled/b.test.conf", "@link ../sites-available/b.test.conf"},
                      {"mods-enabled/ssl.load", "@link ../mods-available/ssl.load"},
                      {"mods-enabled/ssl.conf", "@link ../mods-available/ssl.conf"},
                      {"mods-enabled/socache_shmcb.load", "@link ../mods-available/socache_shmcb.load"}},
                     "b.test",
                     "sites-available/b.test.conf",
                     true},
        // The certificate lines in a snippet another site includes too, the
        // TLS settings in a conf-available file, both named relative to the
        // server's root; the TLS section stands first.
        PackagedCase{"debian_tls_lines_in_a_shared_snippet",
                     "/etc/apache2",
                     {{"sites-available/b.test.conf",
                       "<VirtualHost *:443>\n\tServerName @NAME@\n\tDocumentRoot /var/www/site\n"
                       "\tInclude snippets/ssl-site.conf\n\tInclude conf-available/ssl-params.conf\n</VirtualHost>\n" +
                           std::string(kPlainSite)},
                      {"sites-available/other.test.conf",
                       "<VirtualHost *:443>\n\tServerName other.test\n\tDocumentRoot /var/www/site\n"
                       "\tInclude snippets/ssl-site.conf\n</VirtualHost>\n"},
                      {"snippets/ssl-site.conf",
                       "SSLEngine on\nSSLCertificateFile /etc/apache2/ssl/old.crt\n"
                       "SSLCertificateKeyFile /etc/apache2/ssl/old.key\n"},
                      {"conf-available/ssl-params.conf", "SSLProtocol -all +TLSv1.2 +TLSv1.3\nSSLHonorCipherOrder off\n"},
                      {"sites-enabled/b.test.conf", "@link ../sites-available/b.test.conf"},
                      {"sites-enabled/other.test.conf", "@link ../sites-available/other.test.conf"},
                      {"mods-enabled/ssl.load", "@link ../mods-available/ssl.load"},
                      {"mods-enabled/ssl.conf", "@link ../mods-available/ssl.conf"},
                      {"mods-enabled/socache_shmcb.load", "@link ../mods-available/socache_shmcb.load"}},
                     "b.test",
                     "sites-available/b.test.conf",
                     true,
                     {"snippets/ssl-site.conf", "conf-available/ssl-params.conf"}},
        PackagedCase{"rhel_site_in_conf_d", "/etc/httpd", {{"conf.d/a.test.conf", kRhelSite}}, "a.test",
                     "conf.d/a.test.conf"}),
    [](const ::testing::TestParamInfo<PackagedCase>& info) { return std::string(info.param.name); });

// A run into Debian's layout with ssl not enabled that fails once the
// gateway has issued its certificate: refused at the configuration step,
// refused by the server's own test, or not starting on the new configuration
// and rolled back. /etc/apache2 and the sites are left as they were (the
// module links and the certificate folder the run made are gone).
struct FailedCase {
    const char* name;
    std::string site;  // site.test's file in sites-available, enabled
    std::vector<std::pair<std::string, std::string>> files;  // more below /etc/apache2; "@link " entries are links
    std::string failure;                                     // a piece of the failure text
};

void PrintTo(const FailedCase& c, std::ostream* os) { *os << c.name; }

class ApachePackagedFailure : public PackagedApacheWithGateway, public ::testing::WithParamInterface<FailedCase> {};

TEST_P(ApachePackagedFailure, LeavesBothTreesAsTheyWere) {
    const FailedCase& c = GetParam();
    std::vector<std::pair<std::string, std::string>> files = {
        {"sites-available/site.test.conf", testsupport::ReplaceAll(c.site, "@NAME@", "site.test")},
        {"sites-enabled/site.test.conf", "@link ../sites-available/site.test.conf"}};
    files.insert(files.end(), c.files.begin(), c.files.end());
    for (const auto& [path, text] : files) {
        const std::string at = "/etc/apache2/" + path;
        if (text.starts_with("@link ")) fs::create_symlink(text.substr(6), at);
        else WriteFileForTest(at, text);
    }
    std::string why;
    ASSERT_TRUE(layout_->Start(kDebianApache, &why)) << why;
    auto deploy = [&] { return Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "1"}); };
    // The master's maps show the modules it loaded.
    ASSERT_TRUE(testsupport::MapsFileNamed(layout_->Pid(), "mod_mime.so"));
    ASSERT_FALSE(testsupport::MapsFileNamed(layout_->Pid(), "mod_ssl.so"));
    testsupport::CheckFailedRun({"site.test", c.failure, {"/etc/apache2", "/var/www"}, deploy}, *gateway_);
    // The server runs what it ran, not only from the same files: no module
    // of the run stays loaded, and Debian's Listen 443, read while
    // ssl_module is, opens no port.
    const pid_t master = layout_->Pid();
    ASSERT_GT(master, 0);
    EXPECT_FALSE(testsupport::MapsFileNamed(master, "mod_ssl.so")) << "ssl_module stays loaded in " << master;
    EXPECT_FALSE(testsupport::LoopbackPortAccepts(443));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ApachePackagedFailure,
    ::testing::Values(
        FailedCase{"another_sites_plain_section_on_port_443",
                   kPlainSite,
                   {{"sites-available/other.test.conf",
                     "<VirtualHost *:443>\n\tServerName other.test\n\tDocumentRoot /var/www/site\n</VirtualHost>\n"},
                    {"sites-enabled/other.test.conf", "@link ../sites-available/other.test.conf"}},
                   "on the HTTPS port"},
        // Read only once ssl_module is loaded, which the run does.
        FailedCase{"setting_read_once_ssl_is_loaded_names_a_missing_file",
                   kPlainSite,
                   {{"conf-available/old-ca.conf",
                     "<IfModule ssl_module>\n\tSSLCACertificateFile /etc/apache2/ssl/gone.crt\n</IfModule>\n"},
                    {"conf-enabled/old-ca.conf", "@link ../conf-available/old-ca.conf"}},
                   "refuses the new configuration"},
        // The server's test does not read certificates: one that is none
        // passes it and fails the start.
        FailedCase{"certificate_that_is_none_fails_the_start",
                   "<VirtualHost *:80>\n\tServerName @NAME@\n\tServerAlias www.@NAME@\n\tDocumentRoot /var/www/site\n"
                   "\t<IfModule ssl_module>\n\t\tSSLCertificateFile /etc/apache2/not-a-cert.pem\n\t</IfModule>\n"
                   "</VirtualHost>\n",
                   {{"not-a-cert.pem", "not a certificate\n"}},
                   "the previous configuration was put back"}),
    [](const ::testing::TestParamInfo<FailedCase>& info) { return std::string(info.param.name); });

// Another site half-way through an edit while apache2 runs on what it
// loaded before: the deployment is refused before the gateway is asked,
// quoting the server's test, and the undo after it has nothing to undo.
struct BrokenInForceCase {
    const char* name;
    std::string blog;         // sites-enabled/blog.test.conf, beside site.test's section
    std::string serverWords;  // a piece of what the server's test says about it
};

void PrintTo(const BrokenInForceCase& c, std::ostream* os) { *os << c.name; }

class ApacheBrokenInForce : public PackagedApacheWithGateway, public ::testing::WithParamInterface<BrokenInForceCase> {};

TEST_P(ApacheBrokenInForce, RefusedBeforeTheGatewayAndTheUndoHasNothingToUndo) {
    const BrokenInForceCase& c = GetParam();
    WriteFileForTest("/etc/apache2/sites-enabled/site.test.conf",
                     testsupport::ReplaceAll(kPlainSite, "@NAME@", "site.test"));
    std::string why;
    ASSERT_TRUE(layout_->Start(kDebianApache, &why)) << why;
    // Written once apache2 runs: the configuration it loaded stays in force.
    WriteFileForTest("/etc/apache2/sites-enabled/blog.test.conf", c.blog);
    const std::vector<std::string> webType{"--web-type", "1"};
    testsupport::CheckRefusedInForce(
        {"site.test", c.serverWords, {"/etc/apache2", "/var/www"},
         [&] { return Demo("deploy", {"site.test"}, gateway_->Url(), "", webType); },
         [&] { return Demo("restore", {}, gateway_->Url(), "", webType); }},
        *gateway_);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, ApacheBrokenInForce,
    ::testing::Values(
        BrokenInForceCase{"misspelt_directive",
                          "<VirtualHost *:80>\n\tServerName blog.test\n\tDocumentRoot /var/www/site\n"
                          "\tLocaton /x\n</VirtualHost>\n",
                          "Invalid command 'Locaton'"},
        // TLS being added to the other site before its module is enabled.
        BrokenInForceCase{"tls_before_its_module_is_enabled",
                          "<VirtualHost *:443>\n\tServerName blog.test\n\tDocumentRoot /var/www/site\n"
                          "\tSSLEngine on\n</VirtualHost>\n",
                          "Invalid command 'SSLEngine'"}),
    [](const ::testing::TestParamInfo<BrokenInForceCase>& info) { return std::string(info.param.name); });

// Not found where the running server reads it: the message names the server
// and where it looked, never that nothing runs.
TEST_F(PackagedApache, MissingConfigurationIsNamedNotCalledNotRunning) {
    std::string why;
    ASSERT_TRUE(layout_->Start(kDebianApache, &why)) << why;
    fs::rename("/etc/apache2/apache2.conf", "/etc/apache2/apache2.conf.moved");
    auto run = Demo("deploy", {"site.test"}, "https://gateway.test/", "", {"--web-type", "1"});
    fs::rename("/etc/apache2/apache2.conf.moved", "/etc/apache2/apache2.conf");
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.output.find("/usr/sbin/apache2) was not found at /etc/apache2/apache2.conf"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("not running"), std::string::npos) << run.output;
}

// Sites whose plain section only redirects, as administrators write them: to
// HTTPS beside a *:443 section whose certificate is self-signed (the one
// being replaced), from www to the bare name and back; they deploy and renew
// (CheckRedirectingSite). A loop is refused, naming the chain walked.
using testsupport::RedirectingSiteCase;

std::string TlsSection(const std::string& body) {
    return "<VirtualHost *:443>\n\tServerName @NAME@\n\tServerAlias www.@NAME@\n\tSSLEngine on\n"
           "\tSSLCertificateFile /etc/apache2/ssl/self.crt\n\tSSLCertificateKeyFile /etc/apache2/ssl/self.key\n" +
           body + "</VirtualHost>\n";
}

std::string ToHttps(const std::string& status) {
    return "<VirtualHost *:80>\n\tServerName @NAME@\n\tServerAlias www.@NAME@\n\tRedirect " + status +
           " / https://@NAME@/\n</VirtualHost>\n" + TlsSection("\tDocumentRoot /var/www/site\n");
}

class ApacheRedirectingSite : public PackagedApacheWithGateway,
                              public ::testing::WithParamInterface<RedirectingSiteCase> {};

TEST_P(ApacheRedirectingSite, DeploysAndRenewsThroughTheRedirectsOrIsRefusedUnchanged) {
    const RedirectingSiteCase& c = GetParam();
    const std::string name = c.domains.front();
    std::string why;
    ASSERT_TRUE(testsupport::MakeSelfSigned("/etc/apache2/ssl", name, &why)) << why;
    // The www name's own pair, for sites whose TLS sections each have one.
    ASSERT_TRUE(testsupport::MakeSelfSigned("/etc/apache2/ssl/www", "www." + name, &why)) << why;
    WriteFileForTest("/etc/apache2/sites-available/" + name + ".conf",
                     testsupport::ReplaceAll(c.site, "@NAME@", name));
    fs::create_symlink("../sites-available/" + name + ".conf", "/etc/apache2/sites-enabled/" + name + ".conf");
    for (const char* mod : {"ssl.load", "ssl.conf", "socache_shmcb.load"}) {
        fs::create_symlink("../mods-available/" + std::string(mod), "/etc/apache2/mods-enabled/" + std::string(mod));
    }
    ASSERT_TRUE(layout_->Start(kDebianApache, &why)) << why;
    testsupport::CheckRedirectingSite(
        {c.domains, c.refused, "/etc/apache2", {"/var/www"}, {"/usr/sbin/apache2ctl", "configtest"},
         [&] { return Demo("deploy", c.domains, gateway_->Url(), "", {"--web-type", "1"}); },
         [&] { return Demo("restore", {}, gateway_->Url(), "", {"--web-type", "1"}); }, c.alsoNamed},
        *gateway_);
}

// Sites that send every visitor to one canonical name: the plain section
// serves both names and redirects, the other name's TLS section (its own
// certificate) redirects the same way, and the canonical name's TLS section
// serves the pages. Asked for the bare name, the run adds the www name.
std::string Canonical(const std::string& canonical, const std::string& other) {
    auto tls = [](const std::string& name, const std::string& pair, const std::string& body) {
        return "<VirtualHost *:443>\n\tServerName " + name + "\n\tSSLEngine on\n\tSSLCertificateFile /etc/apache2/ssl/" +
               pair + "self.crt\n\tSSLCertificateKeyFile /etc/apache2/ssl/" + pair + "self.key\n" + body +
               "</VirtualHost>\n";
    };
    const std::string pairOf = canonical.starts_with("www.") ? "www/" : "";
    const std::string otherPair = pairOf.empty() ? "www/" : "";
    const std::string away = "\tRedirect permanent / https://" + canonical + "/\n";
    return "<VirtualHost *:80>\n\tServerName @NAME@\n\tServerAlias www.@NAME@\n" + away + "</VirtualHost>\n" +
           tls(other, otherPair, away) + tls(canonical, pairOf, "\tDocumentRoot /var/www/site\n");
}

INSTANTIATE_TEST_SUITE_P(
    SiteShapes, ApacheRedirectingSite,
    ::testing::Values(
        RedirectingSiteCase{"canonical_www", Canonical("www.@NAME@", "@NAME@"), {"site.test"}, {}, {"www.site.test"}},
        RedirectingSiteCase{"canonical_bare", Canonical("@NAME@", "www.@NAME@"), {"b.test"}, {}, {"www.b.test"}}),
    [](const ::testing::TestParamInfo<RedirectingSiteCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Cases, ApacheRedirectingSite,
    ::testing::Values(
        RedirectingSiteCase{"http_to_https_permanent_both_names", ToHttps("permanent"), {"a.test", "www.a.test"}},
        RedirectingSiteCase{"http_to_https_302", ToHttps("temp"), {"a.test"}},
        RedirectingSiteCase{"http_to_https_307", ToHttps("307"), {"a.test"}},
        RedirectingSiteCase{"http_to_https_308", ToHttps("308"), {"a.test"}},
        RedirectingSiteCase{"www_to_bare",
                            "<VirtualHost *:80>\n\tServerName www.@NAME@\n\tRedirect permanent / http://@NAME@/\n"
                            "</VirtualHost>\n<VirtualHost *:80>\n\tServerName @NAME@\n\tDocumentRoot /var/www/site\n"
                            "</VirtualHost>\n",
                            {"b.test", "www.b.test"}},
        RedirectingSiteCase{"bare_to_www",
                            "<VirtualHost *:80>\n\tServerName @NAME@\n\tRedirect permanent / http://www.@NAME@/\n"
                            "</VirtualHost>\n<VirtualHost *:80>\n\tServerName www.@NAME@\n"
                            "\tDocumentRoot /var/www/site\n</VirtualHost>\n",
                            {"c.test", "www.c.test"}},
        RedirectingSiteCase{"redirect_loop",
                            "<VirtualHost *:80>\n\tServerName @NAME@\n\tRedirect permanent / https://@NAME@/\n"
                            "</VirtualHost>\n" + TlsSection("\tRedirect permanent / http://@NAME@/\n"),
                            {"a.test"},
                            {"HTTP status 301 to ", "asked before: the redirects go round in a loop"}}),
    [](const ::testing::TestParamInfo<RedirectingSiteCase>& info) { return std::string(info.param.name); });

// TLS sections with "SSLEngine on" and no certificate lines of their own:
// the pair is set once at the server level (a conf-enabled file). The
// requested site's section gets lines of its own; the server-level lines
// and the other sections keep presenting what they did. A section that also
// serves names the new certificate will not name (a ServerAlias pattern
// under a wildcard certificate, its own or the server level's) is refused
// before the gateway is asked.
struct InheritedCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> sites;  // sites-available/<name>.conf -> text, enabled
    std::vector<std::string> domains;
    std::vector<std::string> others;
    std::vector<std::string> refused{};
    std::string serverPair = "self";  // the pair the server level names
};

void PrintTo(const InheritedCase& c, std::ostream* os) { *os << c.name; }

class ApacheInheritedCertificate : public PackagedApacheWithGateway,
                                   public ::testing::WithParamInterface<InheritedCase> {};

TEST_P(ApacheInheritedCertificate, SectionGetsItsOwnLinesOthersKeepTheirsOrRefusedBeforeTheGateway) {
    const InheritedCase& c = GetParam();
    std::string why;
    ASSERT_TRUE(testsupport::MakeSelfSigned("/etc/apache2/ssl", "snakeoil", &why)) << why;
    ASSERT_TRUE(testsupport::MakeCaSigned("/etc/apache2/ssl", "wild", {"site.test", "*.site.test"}, &why)) << why;
    WriteFileForTest("/etc/apache2/conf-available/ssl-cert.conf",
                     "<IfModule mod_ssl.c>\n\tSSLCertificateFile /etc/apache2/ssl/" + c.serverPair +
                         ".crt\n\tSSLCertificateKeyFile /etc/apache2/ssl/" + c.serverPair + ".key\n</IfModule>\n");
    fs::create_symlink("../conf-available/ssl-cert.conf", "/etc/apache2/conf-enabled/ssl-cert.conf");
    for (const char* mod : {"ssl.load", "ssl.conf", "socache_shmcb.load"}) {
        fs::create_symlink("../mods-available/" + std::string(mod), "/etc/apache2/mods-enabled/" + std::string(mod));
    }
    for (const auto& [site, text] : c.sites) {
        WriteFileForTest("/etc/apache2/sites-available/" + site + ".conf", text);
        fs::create_symlink("../sites-available/" + site + ".conf", "/etc/apache2/sites-enabled/" + site + ".conf");
    }
    ASSERT_TRUE(layout_->Start(kDebianApache, &why)) << why;
    testsupport::CheckInheritedCertificate(
        {c.domains, c.others, c.refused, "/etc/apache2", {"/var/www"}, {"/usr/sbin/apache2ctl", "configtest"},
         [&] { return Demo("deploy", {c.domains.front()}, gateway_->Url(), "", {"--web-type", "1"}); },
         [&] { return Demo("restore", {}, gateway_->Url(), "", {"--web-type", "1"}); }},
        *gateway_);
}

const std::pair<std::string, std::string> kOtherTlsSection{
    "other.test",
    "<VirtualHost *:443>\n\tServerName other.test\n\tDocumentRoot /var/www/site\n\tSSLEngine on\n</VirtualHost>\n"};
const std::string kPlainSiteTest =
    "<VirtualHost *:80>\n\tServerName site.test\n\tServerAlias www.site.test\n\tDocumentRoot /var/www/site\n"
    "</VirtualHost>\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ApacheInheritedCertificate,
    ::testing::Values(
        InheritedCase{"tls_section_behind_a_redirect",
                      {{"site.test",
                        "<VirtualHost *:80>\n\tServerName site.test\n\tServerAlias www.site.test\n"
                        "\tRedirect permanent / https://site.test/\n</VirtualHost>\n"
                        "<VirtualHost *:443>\n\tServerName site.test\n\tServerAlias www.site.test\n"
                        "\tDocumentRoot /var/www/site\n\tSSLEngine on\n</VirtualHost>\n"},
                       kOtherTlsSection},
                      {"site.test", "www.site.test"},
                      {"other.test", "nothing.test"}},
        InheritedCase{"wildcard_alias_under_its_own_wildcard_certificate",
                      {{"site.test", kPlainSiteTest +
                                         "<VirtualHost *:443>\n\tServerName site.test\n\tServerAlias *.site.test\n"
                                         "\tDocumentRoot /var/www/site\n\tSSLEngine on\n"
                                         "\tSSLCertificateFile /etc/apache2/ssl/wild.crt\n"
                                         "\tSSLCertificateKeyFile /etc/apache2/ssl/wild.key\n</VirtualHost>\n"},
                       kOtherTlsSection},
                      {"site.test"},
                      {"foo.site.test", "other.test"},
                      {"the TLS <VirtualHost> of site.test also serves *.site.test, which the new certificate does not "
                       "name"}},
        InheritedCase{"wildcard_alias_under_the_server_levels_wildcard_certificate",
                      {{"site.test", kPlainSiteTest +
                                         "<VirtualHost *:443>\n\tServerName site.test\n\tServerAlias *.site.test\n"
                                         "\tDocumentRoot /var/www/site\n\tSSLEngine on\n</VirtualHost>\n"},
                       kOtherTlsSection},
                      {"site.test"},
                      {"foo.site.test", "other.test"},
                      {"the TLS <VirtualHost> of site.test also serves *.site.test, which the new certificate does not "
                       "name"},
                      "wild"}),
    [](const ::testing::TestParamInfo<InheritedCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// One name deployed five times, as renewals do: every run after the first
// replaces the TLS section an earlier run made for the name, never adds
// another, and leaves one the administrator wrote as it is; the
// certificate folder keeps only the set in force and the one the undo copies
// name, and the undo of the last run gives back the tree of the one before.
struct RepeatedCase {
    const char* name;
    std::string site;  // sites-available/site.conf, enabled
    std::string domain;
    bool tlsBefore = false;            // ssl enabled, the old certificate in /etc/apache2/ssl
    std::vector<std::string> kept{};  // pieces of the site's file that every run keeps
    std::size_t tlsSections = 1;      // in the site's file after the runs
};

void PrintTo(const RepeatedCase& c, std::ostream* os) { *os << c.name; }

class ApachePackagedRepeated : public PackagedApacheWithGateway, public ::testing::WithParamInterface<RepeatedCase> {};

std::size_t Occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST_P(ApachePackagedRepeated, OneTlsSectionForTheNameAndTheUndoGoesBackOneRun) {
    const RepeatedCase& c = GetParam();
    const std::string siteFile = "/etc/apache2/sites-available/site.conf";
    WriteFileForTest(siteFile, c.site);
    fs::create_symlink("../sites-available/site.conf", "/etc/apache2/sites-enabled/site.conf");
    if (c.tlsBefore) {
        for (const char* name : {"ssl.load", "ssl.conf", "socache_shmcb.load"}) {
            fs::create_symlink("../mods-available/" + std::string(name), "/etc/apache2/mods-enabled/" + std::string(name));
        }
        ASSERT_TRUE(testsupport::PlaceOldCertificate("/etc/apache2/ssl")) << "run inside scripts/testns";
    }
    std::string why;
    ASSERT_TRUE(layout_->Start(kDebianApache, &why)) << why;
    std::map<std::string, std::string> beforeLast;
    for (int i = 0; i < 5; ++i) {
        if (i == 4) beforeLast = TreeSnapshot("/etc/apache2");
        auto run = Demo("deploy", {c.domain}, gateway_->Url(), "", {"--web-type", "1"});
        ASSERT_TRUE(run.exited && run.exitCode == 0) << "run " << i + 1 << ": " << run.output;
        ASSERT_EQ(Der(PresentedCertificate(443, c.domain)), Der(gateway_->Issued().back())) << "run " << i + 1;
    }
    const std::string text = ReadFileForTest(siteFile);
    EXPECT_EQ(Occurrences(text, ":443>"), c.tlsSections) << text;
    for (const std::string& piece : c.kept) EXPECT_NE(text.find(piece), std::string::npos) << piece << " in\n" << text;
    std::vector<std::string> sets;
    for (const fs::directory_entry& e : fs::directory_iterator("/etc/apache2/sslcert")) {
        if (e.path().extension() == ".key") sets.push_back(e.path().filename().string());
    }
    EXPECT_LE(sets.size(), 2u) << ::testing::PrintToString(sets);
    Fetch plain = Get("http://" + c.domain + "/");
    EXPECT_EQ(plain.body, "plain site\n") << plain.error;

    auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "1"});
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    // The configuration byte for byte; of the sets, the one it names (an
    // older one only the last run's undo copies kept is gone by then).
    auto configuration = [](std::map<std::string, std::string> tree) {
        std::erase_if(tree, [](const auto& e) { return e.first.starts_with("/sslcert/"); });
        return tree;
    };
    EXPECT_EQ(testsupport::TreeDifferences(configuration(beforeLast), configuration(TreeSnapshot("/etc/apache2"))), "");
    const std::vector<std::string> issued = gateway_->Issued();
    EXPECT_EQ(Der(PresentedCertificate(443, c.domain)), Der(issued[issued.size() - 2]));
}

// s1.test has no www twin that resolves.
const char* kAliasSite = "<VirtualHost *:80>\n\tServerName a.test\n\tServerAlias s1.test\n\tDocumentRoot /var/www/site\n"
                         "</VirtualHost>\n";

const char* kAdminAliasTls =
    "<VirtualHost *:443>\n\tServerName s1.test\n\tServerAdmin tls@s1.test\n\tDocumentRoot /var/www/site\n"
    "\tSSLEngine on\n\tSSLCertificateFile /etc/apache2/ssl/old.crt\n\tSSLCertificateKeyFile /etc/apache2/ssl/old.key\n"
    "</VirtualHost>\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ApachePackagedRepeated,
    ::testing::Values(
        // The public name is an alias of the internal one.
        RepeatedCase{"alias_of_an_internal_name", kAliasSite, "s1.test"},
        RepeatedCase{"site_with_its_www_twin", testsupport::ReplaceAll(kPlainSite, "@NAME@", "site.test"), "site.test"},
        // The alias has a TLS section of the administrator's, which is never
        // taken for the one a run made: it stays byte for byte beside ours.
        RepeatedCase{"alias_with_a_tls_section_of_the_administrators", std::string(kAliasSite) + kAdminAliasTls,
                     "s1.test", true, {kAdminAliasTls}, 2}),
    [](const ::testing::TestParamInfo<RepeatedCase>& info) { return std::string(info.param.name); });

}  // namespace
