// Debian's Apache httpd run by runit: in the foreground, the master the child
// of its runsv. A deployment and its undo must restart it through sv, so that
// afterwards the one master there is runsv's child again (never an orphan
// started by us beside the one runsv starts), it serves the new certificate,
// and after the undo the certificate it served before. A foreground httpd
// that no supervisor we know runs is started again detached.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "deploy/KeltoFactory.h"
#include "deploy/ServerSupervisor.h"
#include "platform/Process.h"
#include "platform/Spawn.h"
#include "support/ApacheServer.h"
#include "support/DeploySandbox.h"
#include "support/PackagedLayout.h"
#include "support/RunitSupervisor.h"
#include "support/ServerChecks.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Der;
using testsupport::Get;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;
using testsupport::WriteFileForTest;

bool IsHttpd(pid_t pid) { return platform::ProcessImagePath(pid).ends_with("/apache2"); }

std::string NetNamespace(const std::string& proc) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + proc + "/ns/net", ec).string();
}

// Every httpd master of this test's network namespace (other tests run
// theirs beside it in namespaces of their own): an httpd whose parent is none.
std::vector<pid_t> HttpdMasters() {
    const std::string ours = NetNamespace("self");
    std::vector<pid_t> masters;
    for (const auto& [pid, parent] : platform::ProcessParents()) {
        if (IsHttpd(pid) && !IsHttpd(parent) && NetNamespace(std::to_string(pid)) == ours) masters.push_back(pid);
    }
    return masters;
}

class SupervisedApache : public testsupport::PackagedSandbox {
protected:
    testsupport::PackagedTrees Trees() const override {
        return {80, 443, {"/etc/apache2", "/var/www"}, {{"/var/log/apache2", 0755, ""}}, true};
    }
    void TearDown() override {
        // A master started beside runsv's outlives runsv: it is ended here.
        for (pid_t master : HttpdMasters()) platform::TerminateProcessTree(master, std::chrono::seconds(2));
        testsupport::PackagedSandbox::TearDown();
    }
};

using SupervisedApacheWithGateway = testsupport::WithGateway<SupervisedApache>;

// Debian's apache2 as a runit service: its environment, then the program
// in the foreground.
std::string AddApacheService(const RunitSupervisor& runit) {
    return runit.AddService("apache2",
                            "#!/bin/sh\nexec 2>&1\n. /etc/apache2/envvars\n"
                            "mkdir -p \"$APACHE_RUN_DIR\" \"$APACHE_LOCK_DIR\" \"$APACHE_LOG_DIR\"\n"
                            "exec /usr/sbin/apache2 -DFOREGROUND\n");
}

// apache2 started by runsv, serving: its service folder, master and runsv.
void StartUnderRunsv(const RunitSupervisor& runit, std::string* dir, pid_t* master, pid_t* runsv) {
    ASSERT_TRUE(runit.ok()) << runit.error();
    *dir = AddApacheService(runit);
    *master = MasterUnderRunsv("/run/apache2/apache2.pid", runsv, 15s);
    ASSERT_NE(*master, 0) << "httpd did not start under runsv";
    for (int i = 0; i < 200 && Get("http://a.test/").status != 200; ++i) std::this_thread::sleep_for(50ms);
}

void EnableSsl() {
    for (const char* name : {"ssl.load", "ssl.conf", "socache_shmcb.load"}) {
        fs::create_symlink(std::string("../mods-available/") + name, std::string("/etc/apache2/mods-enabled/") + name);
    }
}

// A site with a TLS section of its own, on the certificate it has now.
const char* kSite =
    "<VirtualHost *:80>\n\tServerName a.test\n\tServerAlias www.a.test\n\tDocumentRoot /var/www/site\n</VirtualHost>\n"
    "<VirtualHost *:443>\n\tServerName a.test\n\tDocumentRoot /var/www/site\n\tSSLEngine on\n"
    "\tSSLCertificateFile /etc/apache2/ssl/old.crt\n\tSSLCertificateKeyFile /etc/apache2/ssl/old.key\n"
    "</VirtualHost>\n";

// kSite enabled, with TLS on, on the old certificate.
void PlaceSiteOnOldCertificate() {
    WriteFileForTest("/etc/apache2/sites-available/a.test.conf", kSite);
    fs::create_symlink("../sites-available/a.test.conf", "/etc/apache2/sites-enabled/a.test.conf");
    EnableSsl();
    ASSERT_TRUE(testsupport::PlaceOldCertificate("/etc/apache2/ssl")) << "run inside scripts/testns";
}

TEST_F(SupervisedApacheWithGateway, RunitSupervisedHttpdIsRestartedThroughSv) {
    ASSERT_NO_FATAL_FAILURE(PlaceSiteOnOldCertificate());

    RunitSupervisor runit;
    std::string dir;
    pid_t master = 0, runsv = 0;
    ASSERT_NO_FATAL_FAILURE(StartUnderRunsv(runit, &dir, &master, &runsv));
    const std::string oldTls = PresentedCertificate(443, "a.test");
    ASSERT_FALSE(oldTls.empty());

    auto run = Demo("deploy", {"a.test"}, gateway_->Url(), "", {"--web-type", "1"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    ASSERT_FALSE(gateway_->Issued().empty());
    EXPECT_EQ(Der(PresentedCertificate(443, "a.test")), Der(gateway_->Issued().back()));
    pid_t deployed = 0;
    EXPECT_TRUE(RestartedUnderRunsv("/run/apache2/apache2.pid", runsv, master, &deployed));
    EXPECT_EQ(HttpdMasters(), std::vector<pid_t>{deployed}) << "another httpd master runs beside runsv's";
    EXPECT_EQ(Get("http://a.test/").body, "plain site\n");

    auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "1"});
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    pid_t restored = 0;
    EXPECT_TRUE(RestartedUnderRunsv("/run/apache2/apache2.pid", runsv, deployed, &restored)) << "after the undo";
    EXPECT_EQ(HttpdMasters(), std::vector<pid_t>{restored}) << "another httpd master runs beside runsv's";
    EXPECT_EQ(Der(PresentedCertificate(443, "a.test")), Der(oldTls));
    EXPECT_EQ(Get("http://a.test/").body, "plain site\n");
    auto status = platform::RunCommand({"/usr/bin/sv", "status", dir}, 10s);
    EXPECT_TRUE(status.output.starts_with("run:")) << status.output;
}

// httpd -t does not load certificates: a section naming a file that is no
// certificate passes it and fails the start. The roll-back then starts the
// old configuration through sv as well: one master, runsv's, serving.
TEST_F(SupervisedApacheWithGateway, FailedStartUnderRunsvIsRolledBackThroughSv) {
    WriteFileForTest("/etc/apache2/not-a-cert.pem", "not a certificate\n");
    WriteFileForTest("/etc/apache2/sites-enabled/a.test.conf",
                     "<VirtualHost *:80>\n\tServerName a.test\n\tServerAlias www.a.test\n"
                     "\tDocumentRoot /var/www/site\n\tSSLCertificateFile /etc/apache2/not-a-cert.pem\n"
                     "</VirtualHost>\n");
    EnableSsl();
    RunitSupervisor runit;
    std::string dir;
    pid_t master = 0, runsv = 0;
    ASSERT_NO_FATAL_FAILURE(StartUnderRunsv(runit, &dir, &master, &runsv));

    auto run = Demo("deploy", {"a.test"}, gateway_->Url(), "", {"--web-type", "1"});
    EXPECT_FALSE(run.exited && run.exitCode == 0) << run.output;
    // The master that runsv restarts again and again is no start.
    EXPECT_NE(run.output.find("did not stay up"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("the previous configuration was put back"), std::string::npos) << run.output;
    pid_t restored = 0;
    EXPECT_TRUE(RestartedUnderRunsv("/run/apache2/apache2.pid", runsv, master, &restored));
    EXPECT_EQ(HttpdMasters(), std::vector<pid_t>{restored}) << "another httpd master runs beside runsv's";
    EXPECT_EQ(Get("http://a.test/").body, "plain site\n");
    auto status = platform::RunCommand({"/usr/bin/sv", "status", dir}, 10s);
    EXPECT_TRUE(status.output.starts_with("run:")) << status.output;
}

// httpd under runsv that dies a few seconds after a start (runsv starting it
// again each time): the start is no start even though it listened and served
// for a moment. Whatever the run puts back in its place is held to the same
// test: only a configuration that stays up is reported as running.
struct Crash {
    const char* name;
    const char* seconds;
    bool newConfig;    // each start on the deployed configuration dies
    bool laterStarts;  // each start after the deployment began dies, whatever the configuration
};

void PrintTo(const Crash& c, std::ostream* os) { *os << c.name; }

class CrashingApache : public SupervisedApacheWithGateway {
protected:
    // httpd under runsv, serving the old certificate; the killer outlives the
    // exec, so the main process runsv watches is httpd.
    void StartCrashing(const Crash& c, RunitSupervisor& runit, std::string* dir, pid_t* master, pid_t* runsv,
                       std::string* oldTls) {
        ASSERT_NO_FATAL_FAILURE(PlaceSiteOnOldCertificate());
        ASSERT_TRUE(runit.ok()) << runit.error();
        marker_ = runit.root() + "later-starts-die";
        std::string when = "[ -e " + marker_ + " ]";
        if (c.newConfig) when += " || ! grep -q old.crt /etc/apache2/sites-available/a.test.conf";
        *dir = runit.AddService("apache2", "#!/bin/sh\nexec 2>&1\n. /etc/apache2/envvars\n"
                                           "mkdir -p \"$APACHE_RUN_DIR\" \"$APACHE_LOCK_DIR\" \"$APACHE_LOG_DIR\"\n"
                                           "if " + when + "; then { sleep " + c.seconds +
                                               "; kill $$; } & fi\nexec /usr/sbin/apache2 -DFOREGROUND\n");
        *master = MasterUnderRunsv("/run/apache2/apache2.pid", runsv, 15s);
        ASSERT_NE(*master, 0) << "httpd did not start under runsv";
        *oldTls = PresentedCertificate(443, "a.test");
        ASSERT_FALSE(oldTls->empty());
    }
    // From now on every start dies; the server running now stays.
    void LaterStartsDie() { WriteFileForTest(marker_, ""); }

    std::string marker_;
};

class CrashingSupervisedApache : public CrashingApache, public ::testing::WithParamInterface<Crash> {};

TEST_P(CrashingSupervisedApache, DeploymentIsRolledBackAndReportedAsItEnds) {
    RunitSupervisor runit;
    std::string dir, oldTls;
    pid_t master = 0, runsv = 0;
    ASSERT_NO_FATAL_FAILURE(StartCrashing(GetParam(), runit, &dir, &master, &runsv, &oldTls));
    if (GetParam().laterStarts) LaterStartsDie();

    auto run = Demo("deploy", {"a.test"}, gateway_->Url(), "", {"--web-type", "1"});
    EXPECT_FALSE(run.exited && run.exitCode == 0) << run.output;
    EXPECT_NE(run.output.find("did not stay up"), std::string::npos) << run.output;
    EXPECT_NE(ReadFileForTest("/etc/apache2/sites-available/a.test.conf").find("old.crt"), std::string::npos);
    if (GetParam().laterStarts) {
        // The old configuration is back in its files but does not stay up
        // either: never reported as running.
        EXPECT_NE(run.output.find("the previous configuration did not start either"), std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("runs on it"), std::string::npos) << run.output;
        return;
    }
    EXPECT_NE(run.output.find("the previous configuration was put back"), std::string::npos) << run.output;
    pid_t restored = 0;
    EXPECT_TRUE(RestartedUnderRunsv("/run/apache2/apache2.pid", runsv, master, &restored));
    EXPECT_EQ(Der(PresentedCertificate(443, "a.test")), Der(oldTls));
    EXPECT_EQ(HttpdMasters(), std::vector<pid_t>{restored}) << "another httpd master runs beside runsv's";
    auto status = platform::RunCommand({"/usr/bin/sv", "status", dir}, 10s);
    EXPECT_TRUE(status.output.starts_with("run:")) << status.output;
}

// The undo's start is held to the same test: a restored configuration that
// comes up and dies is no undo, and neither is the deployed one put back.
TEST_F(CrashingApache, UndoWhoseStartDiesIsNoUndo) {
    RunitSupervisor runit;
    std::string dir, oldTls;
    pid_t master = 0, runsv = 0;
    ASSERT_NO_FATAL_FAILURE(StartCrashing(Crash{"", "2", false, true}, runit, &dir, &master, &runsv, &oldTls));
    auto run = Demo("deploy", {"a.test"}, gateway_->Url(), "", {"--web-type", "1"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    const std::string deployed = ReadFileForTest("/etc/apache2/sites-available/a.test.conf");
    LaterStartsDie();

    auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "1"});
    EXPECT_FALSE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_NE(undo.output.find("did not stay up"), std::string::npos) << undo.output;
    EXPECT_NE(undo.output.find("did not start either"), std::string::npos) << undo.output;
    // The files are the deployed ones again, so the undo can be tried again.
    EXPECT_EQ(ReadFileForTest("/etc/apache2/sites-available/a.test.conf"), deployed);
}

INSTANTIATE_TEST_SUITE_P(Starts, CrashingSupervisedApache,
                         ::testing::Values(Crash{"NewConfigDiesAfterPoint3s", "0.3", true, false},
                                           Crash{"NewConfigDiesAfter1s", "1", true, false},
                                           Crash{"NewConfigDiesAfter2s", "2", true, false},
                                           Crash{"NewConfigDiesAfter3s", "3", true, false},
                                           Crash{"EveryLaterStartDiesAfter2s", "2", false, true}),
                         [](const ::testing::TestParamInfo<Crash>& info) { return std::string(info.param.name); });

// Held in the foreground by something that is no supervisor we command (here
// this test): the restart must not hang in the foreground start it would
// copy from the master's command line, and the new master runs detached.
class ForegroundApache : public testsupport::DeploySandbox {
protected:
    void SetUp() override {
        testsupport::DeploySandbox::SetUp();
        apache_ = std::make_unique<testsupport::ApacheServer>(base_ + "/apache");
    }
    void TearDown() override {
        if (foreground_ > 0) {
            platform::TerminateProcessTree(foreground_, std::chrono::seconds(2));
            platform::WaitForChild(foreground_, std::chrono::seconds(5));
        }
        apache_->Stop();
        if (HasFailure()) std::cerr << apache_->Diagnostics() << "\n";
        testsupport::DeploySandbox::TearDown();
    }
    std::unique_ptr<testsupport::ApacheServer> apache_;
    pid_t foreground_ = 0;
};

TEST_F(ForegroundApache, ForegroundHttpdWithoutSupervisorIsStartedAgainDetached) {
    std::string why;
    ASSERT_TRUE(apache_->Start({{"conf/httpd.conf", apache_->BaseConf() + "Listen 127.0.0.1:@HTTP@\n"
                                                    "ServerName site.test\nDocumentRoot \"@ROOT@/htdocs\"\n"}},
                               &why))
        << why;
    const int port = apache_->HttpPort();
    apache_->Stop();
    platform::SpawnOptions options;
    options.workDir = apache_->Root();
    foreground_ = platform::SpawnProcess(
        {apache_->Root() + "bin/httpd", "-d", apache_->Root(), "-f", "conf/httpd.conf", "-DFOREGROUND"}, options);
    ASSERT_GT(foreground_, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    for (int i = 0; i < 200 && Get(url).status != 200; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(Get(url).status, 200);

    std::unique_ptr<KeltoBase> kelto = CreateKelto(kWebServerApache, DeploymentSettings::Read());
    kelto->Initialize(L"https://gateway.test/", port, apache_->HttpsPort());
    EXPECT_NO_THROW(kelto->ApplyConfig());
    EXPECT_EQ(platform::WaitForChild(foreground_, std::chrono::seconds(5)), platform::WaitOutcome::Exited)
        << "the foreground master was not stopped";
    foreground_ = 0;
    // The detached master may write its pid file a moment after it listens.
    pid_t master = 0;
    for (int i = 0; i < 100 && !(master > 0 && platform::IsProcessAlive(master)); ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        master = apache_->Pid();
    }
    ASSERT_TRUE(master > 0 && platform::IsProcessAlive(master)) << "no master after the restart";
    const std::vector<std::string> args = ProcessArguments(master);
    EXPECT_EQ(std::find(args.begin(), args.end(), "FOREGROUND"), args.end()) << "the new master is held in the "
                                                                                "foreground";
    EXPECT_EQ(Get(url).status, 200);
}

}  // namespace
