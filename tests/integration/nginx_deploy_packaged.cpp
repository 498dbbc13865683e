// A whole deployment into nginx as Debian packages it: a copy of the
// package's /etc/nginx is bound over /etc/nginx in a private mount and
// network namespace, and nginx runs as its unit starts it, on ports 80 and
// 443. The sites stand in included files (sites-enabled links, conf.d) beside
// the stock default site. The deployment must give each requested name the
// new certificate in the file that holds its block, keep HTTP answering, and
// its undo must bring back every file of /etc/nginx byte for byte, with its
// links and modes, leaving nothing new behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/Spawn.h"
#include "support/DeploySandbox.h"
#include "support/FailedRunCheck.h"
#include "support/InheritedCertificate.h"
#include "support/PackagedLayout.h"
#include "support/RedirectingSite.h"
#include "support/RunitSupervisor.h"
#include "support/ServerChecks.h"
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

const testsupport::PackagedService kDebianNginx{
    "nginx",
    {"/usr/sbin/nginx", "-g", "daemon on; master_process on;"},
    "/run/nginx.pid",
    80,
    {"/var/log/nginx/error.log"}};

class PackagedNginx : public testsupport::PackagedSandbox {
protected:
    testsupport::PackagedTrees Trees() const override {
        return {80, 443, {"/etc/nginx", "/var/www"}, {{"/var/log/nginx", 0755, ""}, {"/var/lib/nginx", 0755, ""}}, true};
    }
    void Start() {
        std::string why;
        ASSERT_TRUE(layout_->Start(kDebianNginx, &why)) << why;
    }
};

using PackagedNginxWithGateway = testsupport::WithGateway<PackagedNginx>;

struct PackagedCase {
    const char* name;
    // path below /etc/nginx -> text; "@link" entries name a link's target.
    std::vector<std::pair<std::string, std::string>> files;
    std::string domain;
    std::string siteFile;  // the file whose block must carry the new certificate
    bool tlsBefore = false;
    std::string keptFile{};    // a file the deployment must leave as it is
    std::string oldTlsName{};  // a name still served with the old certificate
};

void PrintTo(const PackagedCase& c, std::ostream* os) { *os << c.name; }

const char* kPlainSite = "server {\n\tlisten 80;\n\tlisten [::]:80;\n\tserver_name @NAME@ www.@NAME@;\n"
                         "\troot /var/www/site;\n\tindex index.html;\n}\n";

std::string Named(std::string text, const std::string& name) {
    return testsupport::ReplaceAll(std::move(text), "@NAME@", name);
}

class NginxPackagedDeploy : public PackagedNginxWithGateway, public ::testing::WithParamInterface<PackagedCase> {};

TEST_P(NginxPackagedDeploy, IncludedSiteGetsTheCertificateAndUndoLeavesTheTreeAsItWas) {
    const PackagedCase& c = GetParam();
    for (const auto& [path, text] : c.files) {
        if (text.starts_with("@link ")) {
            fs::create_symlink(text.substr(6), "/etc/nginx/" + path);
        } else {
            fs::create_directories(fs::path("/etc/nginx/" + path).parent_path());
            WriteFileForTest("/etc/nginx/" + path, Named(text, c.domain));
        }
    }
    if (c.tlsBefore) {
        ASSERT_TRUE(testsupport::PlaceOldCertificate("/etc/nginx/ssl")) << "run inside scripts/testns";
        // An old ECDSA pair from the test CA too: nginx offers one
        // certificate of each key type a server names, so a new RSA one
        // beside it would not be served to most clients.
        const std::string ca = testsupport::TestCaDir();
        auto ec = platform::RunCommand(
            {"/usr/bin/openssl", "req", "-x509", "-CA", ca + "/ca.crt", "-CAkey", ca + "/ca.key", "-newkey", "ec",
             "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "/etc/nginx/ssl/old-ec.key", "-out",
             "/etc/nginx/ssl/old-ec.crt", "-subj", "/CN=old", "-addext",
             "subjectAltName=DNS:" + c.domain + ",DNS:www." + c.domain + ",DNS:other.test", "-days", "2"},
            20s);
        ASSERT_TRUE(ec.exited && ec.exitCode == 0) << ec.output;
    }
    const auto etcBefore = TreeSnapshot("/etc/nginx");
    const auto wwwBefore = TreeSnapshot("/var/www");
    Start();
    if (HasFatalFailure()) return;
    const std::string oldTls = c.tlsBefore ? PresentedCertificate(443, c.domain) : "";
    if (c.tlsBefore) {
        ASSERT_FALSE(oldTls.empty());
    }
    // Restarted without a supervisor, the master runs as it ran: init
    // scripts and monitoring see the same command. (Not its environment:
    // nginx's own title overwrites the start of it.)
    const testsupport::ListenerSeen before = testsupport::SeeListener(80);
    ASSERT_GT(before.pid, 0);
    auto sameMaster = [&](const char* when) {
        EXPECT_EQ(testsupport::RunDifferences(before, testsupport::SeeListener(80), false), "") << when;
    };

    const std::string kept = c.keptFile.empty() ? "" : ReadFileForTest("/etc/nginx/" + c.keptFile);

    auto run = Demo("deploy", {c.domain}, gateway_->Url());
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    sameMaster("after the deployment");
    if (!c.keptFile.empty()) {
        EXPECT_EQ(ReadFileForTest("/etc/nginx/" + c.keptFile), kept) << c.keptFile;
    }
    if (!c.oldTlsName.empty()) {
        EXPECT_EQ(Der(PresentedCertificate(443, c.oldTlsName)), Der(oldTls)) << c.oldTlsName;
    }
    ASSERT_FALSE(gateway_->Issued().empty());
    const std::string issued = Der(gateway_->Issued().back());

    auto test = platform::RunCommand({"/usr/sbin/nginx", "-t"}, 20s);
    EXPECT_TRUE(test.exited && test.exitCode == 0) << test.output;
    EXPECT_EQ(Der(PresentedCertificate(443, c.domain)), issued);
    Fetch tls = Get("https://" + c.domain + "/", gateway_->RootPem());
    EXPECT_EQ(tls.status, 200) << tls.error;
    Fetch plain = Get("http://" + c.domain + "/");
    EXPECT_EQ(plain.body, "plain site\n") << plain.error;
    Fetch stock = Get("http://127.0.0.1/");
    EXPECT_EQ(stock.status, 200) << "the stock default site: " << stock.error;

    // The certificate went where the site's block stands, its files into the
    // configuration's own folder, readable by root alone.
    const std::string crt = "/etc/nginx/sslcert/" + c.domain + ".crt";
    EXPECT_NE(ReadFileForTest("/etc/nginx/" + c.siteFile).find(crt), std::string::npos)
        << ReadFileForTest("/etc/nginx/" + c.siteFile);
    EXPECT_EQ(fs::status("/etc/nginx/sslcert").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status("/etc/nginx/sslcert/" + c.domain + ".key").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& [path, text] : c.files) {
        if (text.starts_with("@link ")) {
            EXPECT_TRUE(fs::is_symlink("/etc/nginx/" + path)) << path;
        }
    }

    auto undo = Demo("restore", {}, gateway_->Url());
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    sameMaster("after the undo");
    EXPECT_EQ(testsupport::TreeDifferences(etcBefore, TreeSnapshot("/etc/nginx")), "");
    EXPECT_EQ(testsupport::TreeDifferences(wwwBefore, TreeSnapshot("/var/www")), "");
    Fetch again = Get("http://" + c.domain + "/");
    EXPECT_EQ(again.body, "plain site\n") << again.error;
    if (c.tlsBefore) {
        EXPECT_EQ(Der(PresentedCertificate(443, c.domain)), Der(oldTls));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NginxPackagedDeploy,
    ::testing::Values(
        PackagedCase{"sites_enabled_link",
                     {{"sites-available/site.test", kPlainSite},
                      {"sites-enabled/site.test", "@link /etc/nginx/sites-available/site.test"}},
                     "site.test",
                     "sites-available/site.test"},
        PackagedCase{"conf_d", {{"conf.d/a.test.conf", kPlainSite}}, "a.test", "conf.d/a.test.conf"},
        PackagedCase{"already_tls",
                     {{"sites-available/b.test",
                       std::string(kPlainSite) +
                           "server {\n\tlisten 443 ssl;\n\tserver_name @NAME@;\n\troot /var/www/site;\n"
                           "\tssl_certificate /etc/nginx/ssl/old.crt;\n\tssl_certificate_key /etc/nginx/ssl/old.key;\n}\n"},
                      {"sites-enabled/b.test", "@link ../sites-available/b.test"}},
                     "b.test",
                     "sites-available/b.test",
                     true},
        // The packaged default site's way: the certificate lines in a
        // snippet the TLS block includes, which another site shares.
        PackagedCase{"certificate_in_a_shared_snippet",
                     {{"snippets/old-cert.conf",
                       "# the old pair\nssl_certificate /etc/nginx/ssl/old-ec.crt;\n"
                       "ssl_certificate_key /etc/nginx/ssl/old-ec.key;\n"},
                      {"sites-available/b.test",
                       std::string(kPlainSite) +
                           "server {\n\tlisten 443 ssl default_server;\n\tserver_name @NAME@ www.@NAME@;\n"
                           "\troot /var/www/site;\n\tinclude snippets/old-cert.conf;\n}\n"
                           "server {\n\tlisten 443 ssl;\n\tserver_name other.test;\n\troot /var/www/site;\n"
                           "\tinclude snippets/old-cert.conf;\n}\n"},
                      {"sites-enabled/b.test", "@link ../sites-available/b.test"}},
                     "b.test",
                     "sites-available/b.test",
                     true,
                     "snippets/old-cert.conf",
                     "other.test"},
        // The verification file must be served from the snippet's root.
        PackagedCase{"listen_names_and_root_in_a_snippet",
                     {{"snippets/site-common.conf",
                       "listen 80;\nlisten [::]:80;\nserver_name @NAME@ www.@NAME@;\nroot /var/www/site;\n"
                       "index index.html;\n"},
                      {"sites-available/c.test", "server {\n\tinclude snippets/site-common.conf;\n}\n"},
                      {"sites-enabled/c.test", "@link ../sites-available/c.test"}},
                     "c.test",
                     "sites-available/c.test",
                     false,
                     "snippets/site-common.conf"}),
    [](const ::testing::TestParamInfo<PackagedCase>& info) { return std::string(info.param.name); });

// A run that fails once the gateway has issued its certificate: refused at
// the configuration step, refused by nginx's own test, or served on the new
// configuration and rolled back. /etc/nginx and the sites are left as they
// were (the certificate folder the run made is gone).
struct FailedCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below /etc/nginx, beside site.test's block
    std::string failure;                                     // a piece of the failure text
};

void PrintTo(const FailedCase& c, std::ostream* os) { *os << c.name; }

class NginxPackagedFailure : public PackagedNginxWithGateway, public ::testing::WithParamInterface<FailedCase> {};

TEST_P(NginxPackagedFailure, LeavesBothTreesAsTheyWere) {
    const FailedCase& c = GetParam();
    ASSERT_TRUE(testsupport::PlaceOldCertificate("/etc/nginx/ssl")) << "run inside scripts/testns";
    WriteFileForTest("/etc/nginx/conf.d/site.test.conf", Named(kPlainSite, "site.test"));
    for (const auto& [path, text] : c.files) WriteFileForTest("/etc/nginx/" + path, text);
    Start();
    if (HasFatalFailure()) return;
    auto deploy = [&] { return Demo("deploy", {"site.test"}, gateway_->Url()); };
    testsupport::CheckFailedRun({"site.test", c.failure, {"/etc/nginx", "/var/www"}, deploy}, *gateway_);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, NginxPackagedFailure,
    ::testing::Values(
        FailedCase{"another_sites_plain_block_on_port_443",
                   {{"conf.d/other.conf",
                     "server {\n\tlisten 443;\n\tserver_name other.test;\n\troot /var/www/site;\n}\n"}},
                   "listens on the HTTPS port"},
        // The edit sets server_names_hash_bucket_size where Debian's
        // nginx.conf has it commented out; conf.d sets it already.
        FailedCase{"http_level_directive_the_edit_repeats",
                   {{"conf.d/hash.conf", "server_names_hash_bucket_size 64;\n"}},
                   "refuses the new configuration"},
        // nginx answers 127.0.0.1 from the blocks of that address first.
        FailedCase{"tls_block_on_a_more_specific_address",
                   {{"conf.d/other.conf",
                     "server {\n\tlisten 127.0.0.1:443 ssl;\n\tserver_name other.test;\n\troot /var/www/site;\n"
                     "\tssl_certificate /etc/nginx/ssl/old.crt;\n\tssl_certificate_key /etc/nginx/ssl/old.key;\n}\n"}},
                   "does not present the new certificate on port"}),
    [](const ::testing::TestParamInfo<FailedCase>& info) { return std::string(info.param.name); });

// Another site half-way through an edit while nginx runs on what it loaded
// before: the deployment is refused before the gateway is asked, quoting
// nginx's test, and the undo after it has nothing to undo.
struct BrokenInForceCase {
    const char* name;
    std::string blog;         // sites-enabled/blog.test, beside site.test's plain block
    std::string serverWords;  // a piece of what nginx -t says about it
};

void PrintTo(const BrokenInForceCase& c, std::ostream* os) { *os << c.name; }

class NginxBrokenInForce : public PackagedNginxWithGateway, public ::testing::WithParamInterface<BrokenInForceCase> {};

TEST_P(NginxBrokenInForce, RefusedBeforeTheGatewayAndTheUndoHasNothingToUndo) {
    const BrokenInForceCase& c = GetParam();
    WriteFileForTest("/etc/nginx/conf.d/site.test.conf", Named(kPlainSite, "site.test"));
    Start();
    if (HasFatalFailure()) return;
    // Written once nginx runs: the configuration it loaded stays in force.
    WriteFileForTest("/etc/nginx/sites-enabled/blog.test", c.blog);
    testsupport::CheckRefusedInForce({"site.test", c.serverWords, {"/etc/nginx", "/var/www"},
                                      [&] { return Demo("deploy", {"site.test"}, gateway_->Url()); },
                                      [&] { return Demo("restore", {}, gateway_->Url()); }},
                                     *gateway_);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, NginxBrokenInForce,
    ::testing::Values(
        BrokenInForceCase{"unknown_directive",
                          "server {\n\tlisten 80;\n\tserver_name blog.test;\n\troot /var/www/site;\n\n"
                          "\tlocaton / {\n\t}\n}\n",
                          "unknown directive \"locaton\" in /etc/nginx/sites-enabled/blog.test:6"},
        // TLS being added to the other site, its certificate not there yet.
        BrokenInForceCase{"certificate_not_there_yet",
                          "server {\n\tlisten 8443 ssl;\n\tserver_name blog.test;\n\troot /var/www/site;\n"
                          "\tssl_certificate /etc/nginx/ssl/blog.crt;\n\tssl_certificate_key /etc/nginx/ssl/blog.key;\n}\n",
                          "/etc/nginx/ssl/blog.crt"}),
    [](const ::testing::TestParamInfo<BrokenInForceCase>& info) { return std::string(info.param.name); });

// A refused run after a successful one leaves the undo of that success in
// place; once it is undone, a further undo has nothing left to undo.
TEST_F(PackagedNginxWithGateway, RefusedRunKeepsTheUndoOfTheSuccessThenNothingIsLeftToUndo) {
    WriteFileForTest("/etc/nginx/conf.d/site.test.conf", Named(kPlainSite, "site.test"));
    const auto original = TreeSnapshot("/etc/nginx");
    Start();
    if (HasFatalFailure()) return;
    auto first = Demo("deploy", {"site.test"}, gateway_->Url());
    ASSERT_TRUE(first.exited && first.exitCode == 0) << first.output;
    const auto deployed = TreeSnapshot("/etc/nginx");
    gateway_->ClearExchanges();

    WriteFileForTest("/etc/nginx/sites-enabled/blog.test",
                     "server {\n\tlisten 80;\n\tserver_name blog.test;\n\tlocaton / {\n\t}\n}\n");
    auto refused = Demo("deploy", {"site.test"}, gateway_->Url());
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("already fails its own test"), std::string::npos) << refused.output;
    EXPECT_TRUE(gateway_->Exchanges().empty());
    fs::remove("/etc/nginx/sites-enabled/blog.test");  // mended
    EXPECT_EQ(testsupport::TreeDifferences(deployed, TreeSnapshot("/etc/nginx")), "");

    auto undo = Demo("restore", {}, gateway_->Url());
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(undo.output.find("nothing to undo"), std::string::npos) << undo.output;
    EXPECT_EQ(testsupport::TreeDifferences(original, TreeSnapshot("/etc/nginx")), "");
    EXPECT_EQ(Get("http://site.test/").body, "plain site\n");

    const pid_t master = testsupport::SeeListener(80).pid;
    auto again = Demo("restore", {}, gateway_->Url());
    ASSERT_TRUE(again.exited && again.exitCode == 0) << again.output;
    EXPECT_NE(again.output.find("nothing to undo"), std::string::npos) << again.output;
    EXPECT_EQ(testsupport::SeeListener(80).pid, master);
    EXPECT_EQ(testsupport::TreeDifferences(original, TreeSnapshot("/etc/nginx")), "");
}

// The same deployment twice, as a renewal or a repeated click does: the
// second plans the names of the first (the www twin the first put into the
// TLS block) and succeeds, and its undo brings back the tree as the first
// left it.
TEST_F(PackagedNginxWithGateway, SameDeploymentTwiceAndItsUndoGoesBackToTheFirst) {
    ASSERT_TRUE(testsupport::PlaceOldCertificate("/etc/nginx/ssl")) << "run inside scripts/testns";
    WriteFileForTest("/etc/nginx/sites-available/b.test",
                     "server {\n\tlisten 80;\n\tserver_name site.test b.test x.test;\n\troot /var/www/site;\n"
                     "\tindex index.html;\n}\nserver {\n\tlisten 443 ssl;\n\tserver_name b.test;\n"
                     "\troot /var/www/site;\n\tssl_certificate /etc/nginx/ssl/old.crt;\n"
                     "\tssl_certificate_key /etc/nginx/ssl/old.key;\n}\n");
    fs::create_symlink("../sites-available/b.test", "/etc/nginx/sites-enabled/b.test");
    // The plain block answers the www twin (no stock default site before it),
    // so the twin's domain check is fetched from its folder.
    fs::remove("/etc/nginx/sites-enabled/default");
    Start();
    if (HasFatalFailure()) return;

    auto first = Demo("deploy", {"b.test"}, gateway_->Url());
    ASSERT_TRUE(first.exited && first.exitCode == 0) << first.output;
    const std::string issuedFirst = Der(gateway_->Issued().back());
    const auto afterFirst = TreeSnapshot("/etc/nginx");

    auto second = Demo("deploy", {"b.test"}, gateway_->Url());
    ASSERT_TRUE(second.exited && second.exitCode == 0) << second.output;
    ASSERT_EQ(gateway_->Issued().size(), 2u);
    for (const char* name : {"b.test", "www.b.test"}) {
        EXPECT_EQ(Der(PresentedCertificate(443, name)), Der(gateway_->Issued().back())) << name;
    }

    auto undo = Demo("restore", {}, gateway_->Url());
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(testsupport::TreeDifferences(afterFirst, TreeSnapshot("/etc/nginx")), "");
    for (const char* name : {"b.test", "www.b.test"}) {
        EXPECT_EQ(Der(PresentedCertificate(443, name)), issuedFirst) << name;
    }
    EXPECT_EQ(Get("http://b.test/").body, "plain site\n");
}

// Not found where the running server reads it: the message says which
// server and where it looked, never that nothing runs.
TEST_F(PackagedNginx, MissingConfigurationIsNamedNotCalledNotRunning) {
    Start();
    if (HasFatalFailure()) return;
    // Away from where the running master reads it (a package upgrade half done).
    fs::rename("/etc/nginx/nginx.conf", "/etc/nginx/nginx.conf.moved");
    auto run = Demo("deploy", {"site.test"}, "https://gateway.test/");
    fs::rename("/etc/nginx/nginx.conf.moved", "/etc/nginx/nginx.conf");
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.output.find("/usr/sbin/nginx) was not found at /etc/nginx/nginx.conf"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("not running"), std::string::npos) << run.output;
}

// nginx run by runit (in the foreground, under its runsv): the deployment
// and its undo restart it through sv, so the new master is again runsv's
// child and runsv does not race us with a master of its own.
// nginx serving a.test in the foreground under runsv; its master and runsv
// in *master and *runsv, its service folder returned.
std::string StartNginxUnderRunit(const RunitSupervisor& runit, pid_t* master, pid_t* runsv) {
    WriteFileForTest("/etc/nginx/conf.d/a.test.conf", Named(kPlainSite, "a.test"));
    const std::string dir = runit.AddService(
        "nginx", "#!/bin/sh\nexec 2>&1\nexec /usr/sbin/nginx -g 'daemon off; master_process on;'\n");
    *master = MasterUnderRunsv("/run/nginx.pid", runsv, 15s);
    for (int i = 0; *master != 0 && i < 200 && Get("http://a.test/").status != 200; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    return dir;
}

TEST_F(PackagedNginxWithGateway, RunitSupervisedNginxIsRestartedThroughSv) {
    RunitSupervisor runit;
    ASSERT_TRUE(runit.ok()) << runit.error();
    pid_t master = 0, runsv = 0;
    const std::string dir = StartNginxUnderRunit(runit, &master, &runsv);
    ASSERT_NE(master, 0) << "nginx did not start under runsv";

    auto run = Demo("deploy", {"a.test"}, gateway_->Url());
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    EXPECT_EQ(Der(PresentedCertificate(443, "a.test")), Der(gateway_->Issued().back()));
    pid_t deployed = 0;
    EXPECT_TRUE(RestartedUnderRunsv("/run/nginx.pid", runsv, master, &deployed));
    EXPECT_EQ(Get("http://a.test/").body, "plain site\n");

    auto undo = Demo("restore", {}, gateway_->Url());
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    pid_t restored = 0;
    EXPECT_TRUE(RestartedUnderRunsv("/run/nginx.pid", runsv, deployed, &restored)) << "after the undo";
    EXPECT_EQ(Get("http://a.test/").body, "plain site\n");
    auto status = platform::RunCommand({"/usr/bin/sv", "status", dir}, 10s);
    EXPECT_TRUE(status.output.starts_with("run:")) << status.output;
}

// A run killed once sv has stopped nginx leaves it down, its service wanted
// down. The next undo or deployment starts it again through sv (recorded
// with the deployment), not behind runsv's back: the master is runsv's
// child again and the service runs.
TEST_F(PackagedNginxWithGateway, SupervisedNginxLeftDownIsStartedAgainThroughSv) {
    for (const bool thenDeploy : {false, true}) {
        SCOPED_TRACE(thenDeploy ? "then deploy" : "then undo");
        RunitSupervisor runit;
        ASSERT_TRUE(runit.ok()) << runit.error();
        pid_t master = 0, runsv = 0;
        const std::string dir = StartNginxUnderRunit(runit, &master, &runsv);
        ASSERT_NE(master, 0) << "nginx did not start under runsv";

        auto killed = Demo("deploy", {"a.test"}, gateway_->Url(), "", {"--kill-at", "after-stop"});
        ASSERT_TRUE(killed.exited) << killed.output;
        ASSERT_EQ(killed.exitCode, -1) << "the run was not killed: " << killed.output;
        auto down = platform::RunCommand({"/usr/bin/sv", "status", dir}, 10s);
        ASSERT_TRUE(down.output.starts_with("down:")) << down.output;

        auto next = thenDeploy ? Demo("deploy", {"a.test"}, gateway_->Url()) : Demo("restore", {}, gateway_->Url());
        ASSERT_TRUE(next.exited && next.exitCode == 0) << next.output;
        pid_t now = 0;
        EXPECT_TRUE(RestartedUnderRunsv("/run/nginx.pid", runsv, master, &now));
        auto status = platform::RunCommand({"/usr/bin/sv", "status", dir}, 10s);
        EXPECT_TRUE(status.output.starts_with("run:")) << status.output;
        EXPECT_EQ(Get("http://a.test/").body, "plain site\n");
        if (thenDeploy) {
            EXPECT_EQ(Der(PresentedCertificate(443, "a.test")), Der(gateway_->Issued().back()));
            auto undo = Demo("restore", {}, gateway_->Url());
            EXPECT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
        }
        if (HasFatalFailure()) return;
    }
}

// Sites whose plain port only redirects, as administrators write them: to
// HTTPS, whose certificate is self-signed (the one being replaced), from www
// to the bare name and back; they deploy and renew (CheckRedirectingSite).
// A redirect to a path nothing serves, or a loop, is refused, naming the
// chain walked.
using testsupport::RedirectingSiteCase;

// A TLS block for both names with the self-signed pair and, unless it
// redirects, the site's folder.
std::string TlsBlock(const std::string& body) {
    return "server {\n\tlisten 443 ssl;\n\tlisten [::]:443 ssl;\n\tserver_name @NAME@ www.@NAME@;\n"
           "\tssl_certificate /etc/nginx/ssl/self.crt;\n\tssl_certificate_key /etc/nginx/ssl/self.key;\n" +
           body + "}\n";
}
const std::string kTlsSite = TlsBlock("\troot /var/www/site;\n\tindex index.html;\n");

std::string ToHttps(const std::string& code) {
    return "server {\n\tlisten 80;\n\tlisten [::]:80;\n\tserver_name @NAME@ www.@NAME@;\n\treturn " + code +
           " https://$host$request_uri;\n}\n" + kTlsSite;
}

class PackagedNginxWithHtml : public PackagedNginxWithGateway {
protected:
    // A block that only redirects reads its files from the compiled-in
    // html/ folder, where the domain check's file for it is written too.
    testsupport::PackagedTrees Trees() const override {
        testsupport::PackagedTrees trees = PackagedNginxWithGateway::Trees();
        trees.copies.push_back("/usr/share/nginx");
        return trees;
    }
};

class NginxRedirectingSite : public PackagedNginxWithHtml,
                             public ::testing::WithParamInterface<RedirectingSiteCase> {};

TEST_P(NginxRedirectingSite, DeploysAndRenewsThroughTheRedirectsOrIsRefusedUnchanged) {
    const RedirectingSiteCase& c = GetParam();
    const std::string name = c.domains.front();
    std::string why;
    ASSERT_TRUE(testsupport::MakeSelfSigned("/etc/nginx/ssl", name, &why)) << why;
    // The www name's own pair, for sites whose TLS blocks each have one.
    ASSERT_TRUE(testsupport::MakeSelfSigned("/etc/nginx/ssl/www", "www." + name, &why)) << why;
    for (const std::string& folder : c.folders) fs::create_directories(folder);
    WriteFileForTest("/etc/nginx/sites-available/" + name, Named(c.site, name));
    fs::create_symlink("../sites-available/" + name, "/etc/nginx/sites-enabled/" + name);
    Start();
    if (HasFatalFailure()) return;
    testsupport::CheckRedirectingSite(
        {c.domains, c.refused, "/etc/nginx", {"/var/www", "/usr/share/nginx"}, {"/usr/sbin/nginx", "-t"},
         [&] { return Demo("deploy", c.domains, gateway_->Url()); },
         [&] { return Demo("restore", {}, gateway_->Url()); }, c.alsoNamed},
        *gateway_);
}

// Sites that send every visitor to one canonical name: the plain block
// serves both names and redirects, the other name's TLS block (its own
// certificate) redirects the same way, and the canonical name's TLS block
// serves the pages. Asked for the bare name, the run adds the www name.
std::string Canonical(const std::string& canonical, const std::string& other) {
    auto tls = [](const std::string& name, const std::string& pair, const std::string& body) {
        return "server {\n\tlisten 443 ssl;\n\tlisten [::]:443 ssl;\n\tserver_name " + name +
               ";\n\tssl_certificate /etc/nginx/ssl/" + pair + "self.crt;\n\tssl_certificate_key /etc/nginx/ssl/" +
               pair + "self.key;\n" + body + "}\n";
    };
    const std::string pairOf = canonical.starts_with("www.") ? "www/" : "";
    const std::string otherPair = pairOf.empty() ? "www/" : "";
    const std::string away = "\treturn 301 https://" + canonical + "$request_uri;\n";
    return "server {\n\tlisten 80;\n\tlisten [::]:80;\n\tserver_name @NAME@ www.@NAME@;\n" + away + "}\n" +
           tls(other, otherPair, away) + tls(canonical, pairOf, "\troot /var/www/site;\n\tindex index.html;\n");
}

// The verification path exempted from the redirect to HTTPS, its files read
// from another folder.
std::string ExemptPath(const std::string& location) {
    return "server {\n\tlisten 80;\n\tlisten [::]:80;\n\tserver_name @NAME@ www.@NAME@;\n\t" + location +
           "\n\tlocation / {\n\t\treturn 301 https://$host$request_uri;\n\t}\n}\n" + kTlsSite;
}

INSTANTIATE_TEST_SUITE_P(
    SiteShapes, NginxRedirectingSite,
    ::testing::Values(
        RedirectingSiteCase{"canonical_www", Canonical("www.@NAME@", "@NAME@"), {"site.test"}, {}, {"www.site.test"}},
        RedirectingSiteCase{"canonical_bare", Canonical("@NAME@", "www.@NAME@"), {"b.test"}, {}, {"www.b.test"}},
        RedirectingSiteCase{"alias_with_slash",
                            ExemptPath("location ^~ /auth/ {\n\t\talias /var/www/verify/;\n\t}"),
                            {"a.test"}, {}, {}, {"/var/www/verify"}},
        RedirectingSiteCase{"alias_without_slash",
                            ExemptPath("location ^~ /auth {\n\t\talias /var/www/verify;\n\t}"),
                            {"a.test"}, {}, {}, {"/var/www/verify"}},
        RedirectingSiteCase{"root_in_the_location",
                            ExemptPath("location ^~ /auth/ {\n\t\troot /var/www/verify;\n\t}"),
                            {"a.test"}, {}, {}, {"/var/www/verify"}},
        RedirectingSiteCase{"alias_of_a_regex_location_with_captures",
                            ExemptPath("location ~ ^/auth/(.+)$ {\n\t\talias /var/www/verify/$1;\n\t}"),
                            {"a.test"},
                            {"a.test: nginx reads /auth/auth.txt of this site through \"alias /var/www/verify/$1\" in "
                             "the regular-expression location ^/auth/(.+)$"},
                            {},
                            {"/var/www/verify"}}),
    [](const ::testing::TestParamInfo<RedirectingSiteCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Cases, NginxRedirectingSite,
    ::testing::Values(
        RedirectingSiteCase{"http_to_https_301_both_names", ToHttps("301"), {"a.test", "www.a.test"}},
        RedirectingSiteCase{"http_to_https_302", ToHttps("302"), {"a.test"}},
        RedirectingSiteCase{"http_to_https_307", ToHttps("307"), {"a.test"}},
        RedirectingSiteCase{"http_to_https_308", ToHttps("308"), {"a.test"}},
        RedirectingSiteCase{"www_to_bare",
                            "server {\n\tlisten 80;\n\tserver_name www.@NAME@;\n"
                            "\treturn 301 http://@NAME@$request_uri;\n}\n"
                            "server {\n\tlisten 80;\n\tserver_name @NAME@;\n\troot /var/www/site;\n}\n",
                            {"b.test", "www.b.test"}},
        RedirectingSiteCase{"bare_to_www",
                            "server {\n\tlisten 80;\n\tserver_name @NAME@;\n"
                            "\treturn 301 http://www.@NAME@$request_uri;\n}\n"
                            "server {\n\tlisten 80;\n\tserver_name www.@NAME@;\n\troot /var/www/site;\n}\n",
                            {"c.test", "www.c.test"}},
        RedirectingSiteCase{"redirect_to_a_path_nothing_serves",
                            "server {\n\tlisten 80;\n\tserver_name @NAME@ www.@NAME@;\n"
                            "\treturn 301 https://$host/moved$request_uri;\n}\n" + kTlsSite,
                            {"a.test"},
                            {"http://a.test:80/auth/auth.txt does not serve the domain check's file",
                      "HTTP status 301 to https://a.test/moved/auth/auth.txt: HTTP status 404"}},
        // www.c.test is not requested, but the server serves it: the check
        // follows the redirect there and finds what the gateway would.
        RedirectingSiteCase{"redirect_to_the_own_www_name_where_nothing_is_served",
                            "server {\n\tlisten 80;\n\tserver_name @NAME@;\n"
                            "\treturn 301 http://www.@NAME@/moved$request_uri;\n}\n"
                            "server {\n\tlisten 80;\n\tserver_name www.@NAME@;\n\troot /var/www/site;\n}\n",
                            {"c.test"},
                            {"HTTP status 301 to http://www.c.test/moved/auth/auth.txt: HTTP status 404"}},
        RedirectingSiteCase{"redirect_loop",
                            "server {\n\tlisten 80;\n\tserver_name @NAME@ www.@NAME@;\n"
                            "\treturn 301 https://$host$request_uri;\n}\n" +
                                TlsBlock("\treturn 301 http://$host$request_uri;\n"),
                            {"a.test"},
                            {"HTTP status 301 to ", "asked before: the redirects go round in a loop"}}),
    [](const ::testing::TestParamInfo<RedirectingSiteCase>& info) { return std::string(info.param.name); });

// TLS blocks with no certificate lines of their own: the pair is set once
// at the http level in conf.d (as Debian's snakeoil snippet would be), and
// the default site listens with "ssl" too. The requested site's block gets
// lines of its own; the http-level lines, the default site and the other
// names keep presenting what they did. A wildcard the http-level
// certificate covers, or a certificate chosen per name through a variable,
// is refused before the gateway is asked.
struct InheritedCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below /etc/nginx; sites get a sites-enabled link
    std::vector<std::string> domains;
    std::vector<std::string> others;
    std::vector<std::string> refused{};
    std::string httpLevelPair = "self";  // the pair conf.d/snakeoil.conf names
    std::vector<std::string> kept{};     // shared files each deployment leaves byte for byte
};

void PrintTo(const InheritedCase& c, std::ostream* os) { *os << c.name; }

class NginxInheritedCertificate : public PackagedNginxWithHtml,
                                  public ::testing::WithParamInterface<InheritedCase> {};

TEST_P(NginxInheritedCertificate, BlockGetsItsOwnLinesOthersKeepTheirsOrRefusedBeforeTheGateway) {
    const InheritedCase& c = GetParam();
    std::string why;
    ASSERT_TRUE(testsupport::MakeSelfSigned("/etc/nginx/ssl", "snakeoil", &why)) << why;
    ASSERT_TRUE(testsupport::MakeCaSigned("/etc/nginx/ssl", "wild", {"b.test", "*.b.test"}, &why)) << why;
    // A key named through a variable is read by a worker at each handshake.
    for (const char* key : {"/etc/nginx/ssl/self.key", "/etc/nginx/ssl/wild.key"}) {
        fs::permissions(key, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    }
    WriteFileForTest("/etc/nginx/conf.d/snakeoil.conf", "ssl_certificate /etc/nginx/ssl/" + c.httpLevelPair +
                                                            ".crt;\nssl_certificate_key /etc/nginx/ssl/" +
                                                            c.httpLevelPair + ".key;\n");
    // The stock default site with its TLS listens switched on.
    std::string stock = ReadFileForTest("/etc/nginx/sites-available/default");
    for (const char* listen : {"listen 443 ssl default_server;", "listen [::]:443 ssl default_server;"}) {
        ASSERT_NE(stock.find(std::string("# ") + listen), std::string::npos) << listen;
        stock = testsupport::ReplaceAll(stock, std::string("# ") + listen, listen);
    }
    WriteFileForTest("/etc/nginx/sites-available/default", stock);
    for (const auto& [path, text] : c.files) {
        fs::create_directories(fs::path("/etc/nginx/" + path).parent_path());
        WriteFileForTest("/etc/nginx/" + path, text);
        if (path.starts_with("sites-available/")) {
            fs::create_symlink("../" + path, "/etc/nginx/sites-enabled/" + fs::path(path).filename().string());
        }
    }
    Start();
    if (HasFatalFailure()) return;
    testsupport::CheckInheritedCertificate(
        {c.domains, c.others, c.refused, "/etc/nginx", {"/var/www", "/usr/share/nginx"}, {"/usr/sbin/nginx", "-t"},
         [&] { return Demo("deploy", {c.domains.front()}, gateway_->Url()); },
         [&] { return Demo("restore", {}, gateway_->Url()); }, c.kept},
        *gateway_);
}

const std::string kRedirectToTls =
    "server {\n\tlisten 80;\n\tlisten [::]:80;\n\tserver_name site.test www.site.test;\n"
    "\treturn 301 https://$host$request_uri;\n}\n";
const std::string kOtherTls = "server {\n\tlisten 443 ssl;\n\tserver_name other.test;\n\troot /var/www/site;\n}\n";
const std::vector<std::string> kOtherNames{"other.test", "nothing.test"};

INSTANTIATE_TEST_SUITE_P(
    Cases, NginxInheritedCertificate,
    ::testing::Values(
        InheritedCase{"tls_block_behind_a_redirect",
                      {{"sites-available/site.test",
                        kRedirectToTls + "server {\n\tlisten 443 ssl;\n\tlisten [::]:443 ssl;\n"
                                         "\tserver_name site.test www.site.test;\n\troot /var/www/site;\n"
                                         "\tindex index.html;\n}\n"},
                       {"sites-available/other.test", kOtherTls}},
                      {"site.test", "www.site.test"},
                      kOtherNames},
        // The "ssl" listens come from a snippet several blocks share.
        InheritedCase{"ssl_listen_through_an_include",
                      {{"snippets/listen-tls.conf", "listen 443 ssl;\nlisten [::]:443 ssl;\n"},
                       {"sites-available/site.test",
                        kRedirectToTls + "server {\n\tinclude snippets/listen-tls.conf;\n"
                                         "\tserver_name site.test www.site.test;\n\troot /var/www/site;\n}\n"},
                       {"sites-available/other.test",
                        "server {\n\tinclude snippets/listen-tls.conf;\n\tserver_name other.test;\n"
                        "\troot /var/www/site;\n}\n"}},
                      {"site.test", "www.site.test"},
                      kOtherNames},
        InheritedCase{"wildcard_certificate_from_conf_d",
                      {{"sites-available/b.test",
                        "server {\n\tlisten 80;\n\tserver_name b.test;\n\treturn 301 https://$host$request_uri;\n}\n"
                        "server {\n\tlisten 443 ssl;\n\tserver_name b.test *.b.test;\n\troot /var/www/site;\n}\n"},
                       {"sites-available/other.test", kOtherTls}},
                      {"b.test"},
                      {"foo.b.test", "other.test", "nothing.test"},
                      {"/etc/nginx/sites-enabled/b.test, line 6: the TLS server block of b.test also serves *.b.test, "
                       "which the new certificate does not name (the certificate /etc/nginx/ssl/wild.crt it takes from "
                       "the http level, /etc/nginx/conf.d/snakeoil.conf line 1, does)"},
                      "wild"},
        InheritedCase{"certificate_chosen_per_name_through_a_variable",
                      {{"conf.d/per-name.conf", "map $ssl_server_name $cert { default wild; other.test self; }\n"},
                       {"sites-available/b.test",
                        "server {\n\tlisten 443 ssl;\n\tserver_name b.test *.b.test;\n\troot /var/www/site;\n"
                        "\tssl_certificate /etc/nginx/ssl/$cert.crt;\n\tssl_certificate_key /etc/nginx/ssl/$cert.key;\n}\n"},
                       {"sites-available/other.test", kOtherTls}},
                      {"b.test"},
                      {"foo.b.test", "other.test"},
                      {"/etc/nginx/sites-enabled/b.test, line 1: the TLS server block of b.test names its certificate "
                       "through a variable (ssl_certificate /etc/nginx/ssl/$cert.crt;)"}}),
    [](const ::testing::TestParamInfo<InheritedCase>& info) { return std::string(info.param.name); });

// TLS settings, and the certificate lines, in a file the blocks include, as
// an earlier certificate client or a tutorial leaves them; other.test
// includes the same file. nginx refuses a setting twice in one block, so
// the run writes none the block has through the include, and never edits
// the shared file.
const std::string kTlsOptions =
    "# TLS settings shared by the sites\n"
    "ssl_session_cache shared:tls:1m;\nssl_session_timeout 1d;\nssl_session_tickets off;\n"
    "ssl_protocols TLSv1.2 TLSv1.3;\nssl_prefer_server_ciphers off;\n"
    "ssl_ciphers \"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384\";\n";

// site.test's TLS block with the old pair of its own, and other.test's,
// both reading the settings through include (written as given).
std::vector<std::pair<std::string, std::string>> SitesIncluding(const std::string& include) {
    auto tls = [&](const std::string& names, const std::string& pair) {
        return "server {\n\tlisten 443 ssl;\n\tserver_name " + names + ";\n\troot /var/www/site;\n"
               "\tindex index.html;\n\tssl_certificate /etc/nginx/ssl/" + pair + ".crt;\n"
               "\tssl_certificate_key /etc/nginx/ssl/" + pair + ".key;\n\t" + include + "\n}\n";
    };
    return {{"sites-available/site.test", kRedirectToTls + tls("site.test www.site.test", "self")},
            {"sites-available/other.test", tls("other.test", "wild")}};
}

std::vector<std::pair<std::string, std::string>> With(std::vector<std::pair<std::string, std::string>> files,
                                                      const std::vector<std::pair<std::string, std::string>>& more) {
    files.insert(files.end(), more.begin(), more.end());
    return files;
}

INSTANTIATE_TEST_SUITE_P(
    TlsSettingsIncluded, NginxInheritedCertificate,
    ::testing::Values(
        InheritedCase{"settings_in_an_include",
                      With(SitesIncluding("include /etc/nginx/earlier-client/tls-options.conf;"),
                           {{"earlier-client/tls-options.conf", kTlsOptions}}),
                      {"site.test", "www.site.test"},
                      kOtherNames,
                      {},
                      "self",
                      {"earlier-client/tls-options.conf"}},
        InheritedCase{"settings_in_a_nested_glob_include",
                      With(SitesIncluding("include snippets/tls-site.conf;"),
                           {{"snippets/tls-site.conf", "include snippets/tls.d/*.conf;\n"},
                            {"snippets/tls.d/options.conf", kTlsOptions}}),
                      {"site.test", "www.site.test"},
                      kOtherNames,
                      {},
                      "self",
                      {"snippets/tls-site.conf", "snippets/tls.d/options.conf"}},
        InheritedCase{"settings_in_a_quoted_include",
                      With(SitesIncluding("\"include\" \"snippets/tls-params.conf\";"),
                           {{"snippets/tls-params.conf", kTlsOptions}}),
                      {"site.test", "www.site.test"},
                      kOtherNames,
                      {},
                      "self",
                      {"snippets/tls-params.conf"}},
        // The pair too: other.test must keep presenting it.
        InheritedCase{"certificate_lines_in_the_include",
                      {{"snippets/shared-tls.conf",
                        "ssl_certificate /etc/nginx/ssl/wild.crt;\nssl_certificate_key /etc/nginx/ssl/wild.key;\n" +
                            kTlsOptions},
                       {"sites-available/site.test",
                        kRedirectToTls + "server {\n\tlisten 443 ssl;\n\tserver_name site.test www.site.test;\n"
                                         "\troot /var/www/site;\n\tinclude snippets/shared-tls.conf;\n}\n"},
                       {"sites-available/other.test",
                        "server {\n\tlisten 443 ssl;\n\tserver_name other.test;\n\troot /var/www/site;\n"
                        "\tinclude snippets/shared-tls.conf;\n}\n"}},
                      {"site.test", "www.site.test"},
                      kOtherNames,
                      {},
                      "self",
                      {"snippets/shared-tls.conf"}},
        // A plain site that includes them already: its TLS copy keeps the
        // include.
        InheritedCase{"plain_site_including_the_settings",
                      {{"snippets/tls-params.conf", kTlsOptions},
                       {"sites-available/site.test",
                        "server {\n\tlisten 80;\n\tlisten [::]:80;\n\tserver_name site.test www.site.test;\n"
                        "\troot /var/www/site;\n\tindex index.html;\n\tinclude snippets/tls-params.conf;\n}\n"},
                       SitesIncluding("include snippets/tls-params.conf;").back()},
                      {"site.test", "www.site.test"},
                      kOtherNames,
                      {},
                      "self",
                      {"snippets/tls-params.conf"}}),
    [](const ::testing::TestParamInfo<InheritedCase>& info) { return std::string(info.param.name); });

}  // namespace
