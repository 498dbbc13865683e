// Debian's Apache httpd run by runit: in the foreground, the master the child
// of its runsv. A deployment and its undo must restart it through sv, so that
// afterwards the one master there is runsv's child again (never an orphan
// started by us beside the one runsv starts), it serves the new certificate,
// and after the undo the certificate it served before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/Spawn.h"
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

// A site with a TLS section of its own, on the certificate it has now.
const char* kSite =
    "<VirtualHost *:80>\n\tServerName a.test\n\tServerAlias www.a.test\n\tDocumentRoot /var/www/site\n</VirtualHost>\n"
    "<VirtualHost *:443>\n\tServerName a.test\n\tDocumentRoot /var/www/site\n\tSSLEngine on\n"
    "\tSSLCertificateFile /etc/apache2/ssl/old.crt\n\tSSLCertificateKeyFile /etc/apache2/ssl/old.key\n"
    "</VirtualHost>\n";

TEST_F(SupervisedApacheWithGateway, RunitSupervisedHttpdIsRestartedThroughSv) {
    WriteFileForTest("/etc/apache2/sites-available/a.test.conf", kSite);
    fs::create_symlink("../sites-available/a.test.conf", "/etc/apache2/sites-enabled/a.test.conf");
    for (const char* name : {"ssl.load", "ssl.conf", "socache_shmcb.load"}) {
        fs::create_symlink(std::string("../mods-available/") + name, std::string("/etc/apache2/mods-enabled/") + name);
    }
    ASSERT_TRUE(testsupport::PlaceOldCertificate("/etc/apache2/ssl")) << "run inside scripts/testns";

    RunitSupervisor runit;
    ASSERT_TRUE(runit.ok()) << runit.error();
    const std::string dir = runit.AddService("apache2",
                                             "#!/bin/sh\nexec 2>&1\n. /etc/apache2/envvars\n"
                                             "mkdir -p \"$APACHE_RUN_DIR\" \"$APACHE_LOCK_DIR\" \"$APACHE_LOG_DIR\"\n"
                                             "exec /usr/sbin/apache2 -DFOREGROUND\n");
    pid_t runsv = 0;
    const pid_t master = MasterUnderRunsv("/run/apache2/apache2.pid", &runsv, 15s);
    ASSERT_NE(master, 0) << "httpd did not start under runsv";
    for (int i = 0; i < 200 && Get("http://a.test/").status != 200; ++i) std::this_thread::sleep_for(50ms);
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

}  // namespace
