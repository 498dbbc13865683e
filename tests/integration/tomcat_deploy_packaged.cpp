// A whole deployment into Tomcat as Debian packages it: copies of
// /etc/tomcat10 and /var/lib/tomcat10 (whose conf links to /etc/tomcat10)
// are bound over theirs in a private mount and network namespace, and Tomcat
// runs as its unit starts it: user tomcat, the package's start script, the
// unit's environment. The deployment must present the new certificate and
// keep HTTP answering; its undo must bring back both trees byte for byte,
// leave nothing new in them, and start Tomcat again as it ran.
#include <gtest/gtest.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/NetManager.h"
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
using testsupport::Fetch;
using testsupport::Get;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;
using testsupport::TreeSnapshot;

// The unit's User=, Environment= and ExecStart=; the shell only puts the
// JVM in the background and notes its pid, as systemd would.
const testsupport::PackagedService kDebianTomcat{
    "tomcat10",
    {"/bin/sh", "-c",
     "/usr/bin/setpriv --reuid=tomcat --regid=tomcat --init-groups /usr/bin/env -i "
     "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "
     "CATALINA_HOME=/usr/share/tomcat10 CATALINA_BASE=/var/lib/tomcat10 CATALINA_TMPDIR=/tmp "
     "JAVA_OPTS=-Djava.awt.headless=true /bin/sh /usr/libexec/tomcat10/tomcat-start.sh "
     ">/var/log/tomcat10/catalina.out 2>&1 </dev/null & echo $! >/run/tomcat10.pid"},
    "/run/tomcat10.pid",
    8080,
    {"/var/log/tomcat10/catalina.out"}};

// Who runs the JVM on the HTTP port and with which command line.
struct Jvm {
    pid_t pid = 0;
    uid_t uid = ~0u;
    std::string cmdline;
};

Jvm JvmOnPort(int port) {
    Jvm jvm;
    std::uint32_t pid = 0;
    if (!CNetManager::GetListeningPortPid(static_cast<unsigned>(port), pid)) return jvm;
    jvm.pid = static_cast<pid_t>(pid);
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) jvm.uid = st.st_uid;
    jvm.cmdline = ReadFileForTest("/proc/" + std::to_string(pid) + "/cmdline");
    return jvm;
}

class PackagedTomcat : public testsupport::PackagedSandbox {
protected:
    testsupport::PackagedTrees Trees() const override {
        return {8080,
                8443,
                {"/etc/tomcat10", "/var/lib/tomcat10"},
                {{"/var/log/tomcat10", 0750, "tomcat"}, {"/var/cache/tomcat10", 0750, "tomcat"}}};
    }
    void SetUp() override {
        if (!fs::exists("/usr/libexec/tomcat10/tomcat-start.sh") || !getpwnam("tomcat"))
            GTEST_SKIP() << "Debian's tomcat10 is not installed";
        PackagedSandbox::SetUp();
    }
    void TearDown() override {
        // The JVM the last restart started, whichever that was.
        const Jvm jvm = JvmOnPort(8080);
        if (jvm.pid > 0) platform::StopProcessTree(jvm.pid, 10s, 20s);
        PackagedSandbox::TearDown();
    }
};

using PackagedTomcatWithGateway = testsupport::WithGateway<PackagedTomcat>;

TEST_F(PackagedTomcatWithGateway, DeployServesTheCertificateAndUndoLeavesBothTreesAsTheyWere) {
    std::string why;
    ASSERT_TRUE(layout_->Start(kDebianTomcat, &why)) << why;
    const Jvm before = JvmOnPort(8080);
    ASSERT_GT(before.pid, 0);
    ASSERT_EQ(before.uid, getpwnam("tomcat")->pw_uid);
    // What Tomcat makes for itself at its first start is not ours to judge.
    const auto etcBefore = TreeSnapshot("/etc/tomcat10");
    const auto baseBefore = TreeSnapshot("/var/lib/tomcat10");

    auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "2"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    ASSERT_FALSE(gateway_->Issued().empty());
    EXPECT_EQ(Der(PresentedCertificate(8443, "site.test")), Der(gateway_->Issued().back()));
    Fetch tls = Get("https://site.test:8443/", gateway_->RootPem());
    EXPECT_EQ(tls.status, 200) << tls.error;
    Fetch plain = Get("http://site.test:8080/");
    EXPECT_EQ(plain.status, 200) << plain.error;
    const Jvm deployed = JvmOnPort(8080);
    EXPECT_NE(deployed.pid, before.pid) << "Tomcat was not restarted";
    EXPECT_EQ(deployed.uid, before.uid) << "Tomcat came back as another user";
    EXPECT_EQ(deployed.cmdline, before.cmdline) << "Tomcat came back with other options";

    auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "2"});
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(testsupport::TreeDifferences(etcBefore, TreeSnapshot("/etc/tomcat10")), "");
    EXPECT_EQ(testsupport::TreeDifferences(baseBefore, TreeSnapshot("/var/lib/tomcat10")), "");
    const Jvm restored = JvmOnPort(8080);
    EXPECT_GT(restored.pid, 0);
    EXPECT_EQ(restored.uid, before.uid) << "Tomcat came back as another user";
    EXPECT_EQ(restored.cmdline, before.cmdline) << "Tomcat came back with other options";
    EXPECT_EQ(Get("http://site.test:8080/").status, 200);
    EXPECT_EQ(Get("http://site.test:8080/auth/auth.txt").status, 404);
}

// A Connector holds the HTTPS port but is no HTTPS one: the new Connector
// cannot bind and Tomcat goes on presenting the old certificate, so the run
// puts server.xml back and restarts Tomcat, and the keystore, its folder and
// the Host folder Tomcat made for the name go with it: both trees are as they
// were.
TEST_F(PackagedTomcatWithGateway, RunRolledBackLeavesBothTreesAsTheyWere) {
    ASSERT_TRUE(testsupport::PlaceOldCertificate("/etc/tomcat10/old")) << "run inside scripts/testns";
    const passwd* tomcat = getpwnam("tomcat");
    ASSERT_EQ(::chown("/etc/tomcat10/old/old.key", 0, tomcat->pw_gid), 0);
    ASSERT_EQ(::chmod("/etc/tomcat10/old/old.key", 0640), 0);
    const std::string engine = "<Engine name=\"Catalina\" defaultHost=\"localhost\">";
    const std::string xml = ReadFileForTest("/etc/tomcat10/server.xml");
    ASSERT_NE(xml.find(engine), std::string::npos);
    testsupport::WriteFileForTest(
        "/etc/tomcat10/server.xml",
        testsupport::ReplaceAll(xml, engine,
                                "<Connector port=\"8443\" SSLEnabled=\"true\" scheme=\"http\">\n"
                                "      <SSLHostConfig><Certificate certificateFile=\"/etc/tomcat10/old/old.crt\" "
                                "certificateKeyFile=\"/etc/tomcat10/old/old.key\"/></SSLHostConfig>\n"
                                "    </Connector>\n    " +
                                    engine));
    std::string why;
    ASSERT_TRUE(layout_->Start(kDebianTomcat, &why)) << why;
    const Jvm before = JvmOnPort(8080);
    ASSERT_GT(before.pid, 0);
    const std::string oldTls = Der(PresentedCertificate(8443, "site.test"));
    ASSERT_FALSE(oldTls.empty());
    const auto etcBefore = TreeSnapshot("/etc/tomcat10");
    const auto baseBefore = TreeSnapshot("/var/lib/tomcat10");

    auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "2"});
    EXPECT_FALSE(run.exited && run.exitCode == 0) << run.output;
    EXPECT_NE(run.output.find("does not present the new certificate"), std::string::npos) << run.output;
    EXPECT_FALSE(gateway_->Issued().empty()) << "the run failed before a certificate was issued";
    EXPECT_EQ(testsupport::TreeDifferences(etcBefore, TreeSnapshot("/etc/tomcat10")), "");
    EXPECT_EQ(testsupport::TreeDifferences(baseBefore, TreeSnapshot("/var/lib/tomcat10")), "");
    const Jvm restored = JvmOnPort(8080);
    EXPECT_GT(restored.pid, 0);
    EXPECT_EQ(restored.uid, before.uid) << "Tomcat came back as another user";
    EXPECT_EQ(Get("http://site.test:8080/").status, 200);
    EXPECT_EQ(Der(PresentedCertificate(8443, "site.test")), oldTls);
}

// The user tomcat may write /etc/tomcat10/Catalina: it swaps it for a link to
// a folder of root's that holds files named like the Host folders the run
// watches for, while the run is at its restart (before it records the folder
// of www.site.test, an Alias Tomcat makes none for) and puts it back before
// the undo, or only after the run, before the undo. The undo removes nothing
// the link led to, and names the Host folder it left.
struct HostLinkRow {
    const char* name;
    bool duringRun;
    const char* left;  // named by the undo as left
};

void PrintTo(const HostLinkRow& row, std::ostream* os) { *os << row.name; }

class PackagedTomcatHostLink : public PackagedTomcatWithGateway,
                               public ::testing::WithParamInterface<HostLinkRow> {};

TEST_P(PackagedTomcatHostLink, UndoLeavesWhatTheLinkLedTo) {
    const HostLinkRow& row = GetParam();
    std::string why;
    ASSERT_TRUE(layout_->Start(kDebianTomcat, &why)) << why;
    ASSERT_TRUE(fs::is_directory("/etc/tomcat10/Catalina"));
    char folder[] = "/tmp/rootsXXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string roots = std::string(folder) + "/";
    for (const char* name : {"site.test", "www.site.test"}) testsupport::WriteFileForTest(roots + name, "root's own\n");
    auto swapIn = [&] {
        fs::rename("/etc/tomcat10/Catalina", "/etc/tomcat10/Catalina.real");
        fs::create_directory_symlink(roots, "/etc/tomcat10/Catalina");
    };
    auto swapBack = [&] {
        fs::remove("/etc/tomcat10/Catalina");
        fs::rename("/etc/tomcat10/Catalina.real", "/etc/tomcat10/Catalina");
    };

    const std::vector<std::string> args{"--web-type", "2"};
    if (row.duringRun) {
        const std::string fifo = roots + "pause";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> paused = args;
        paused.insert(paused.end(), {"--pause-at", "after-start", "--pause-fifo", fifo});
        testsupport::GatewayChild child =
            testsupport::SpawnWithOutput(DemoArgv("deploy", {"site.test"}, gateway_->Url(), "", paused));
        // Returns once the run holds at the point.
        const int hold = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(hold, 0);
        swapIn();
        ::close(hold);
        const std::string output = testsupport::ReadRest(child);
        ASSERT_EQ(testsupport::WaitExit(child), 0) << output;
        swapBack();
    } else {
        auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", args);
        ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
        swapIn();
    }

    auto undo = Demo("restore", {}, gateway_->Url(), "", args);
    EXPECT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    for (const char* name : {"site.test", "www.site.test"}) EXPECT_EQ(ReadFileForTest(roots + name), "root's own\n");
    const std::string log = ReadFileForTest(app_ + "RunLog/demo_deploy.log");
    EXPECT_NE(log.find(std::string("/etc/tomcat10/Catalina/") + row.left + "/ stays"), std::string::npos) << log;
    if (!row.duringRun) swapBack();
    std::error_code ec;
    fs::remove_all(roots, ec);
}

INSTANTIATE_TEST_SUITE_P(Swaps, PackagedTomcatHostLink,
                         ::testing::Values(HostLinkRow{"during_the_run", true, "www.site.test"},
                                           HostLinkRow{"before_the_undo", false, "site.test"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Tomcat run by runit as the package runs it (user tomcat, its start script
// in the foreground): the deployment and its undo restart it through sv, so
// the JVM is again runsv's child, as user tomcat with the same options.
TEST_F(PackagedTomcatWithGateway, RunitSupervisedTomcatIsRestartedThroughSv) {
    RunitSupervisor runit;
    ASSERT_TRUE(runit.ok()) << runit.error();
    const std::string dir = runit.root() + "etc/sv/tomcat10";
    fs::create_directories(dir);
    testsupport::WriteFileForTest(
        dir + "/run",
        "#!/bin/sh\nexec >/var/log/tomcat10/catalina.out 2>&1\n"
        "exec /usr/bin/chpst -u tomcat:tomcat /usr/bin/env -i "
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "
        "CATALINA_HOME=/usr/share/tomcat10 CATALINA_BASE=/var/lib/tomcat10 CATALINA_TMPDIR=/tmp "
        "JAVA_OPTS=-Djava.awt.headless=true /bin/sh /usr/libexec/tomcat10/tomcat-start.sh\n");
    ::chmod((dir + "/run").c_str(), 0755);
    fs::create_symlink(dir, runit.root() + "etc/service/tomcat10");

    const auto parentOf = [](pid_t pid) {
        const auto parents = platform::ProcessParents();
        const auto it = parents.find(pid);
        return it == parents.end() ? 0 : it->second;
    };
    Jvm before;
    for (int i = 0; i < 1200 && (before = JvmOnPort(8080)).pid == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GT(before.pid, 0) << "Tomcat did not start under runsv";
    const pid_t runsv = parentOf(before.pid);
    ASSERT_TRUE(platform::ProcessImagePath(runsv).ends_with("/runsv"));
    for (int i = 0; i < 600 && Get("http://site.test:8080/").status != 200; ++i) std::this_thread::sleep_for(50ms);

    for (const char* mode : {"deploy", "restore"}) {
        auto run = Demo(mode, {"site.test"}, gateway_->Url(), "", {"--web-type", "2"});
        ASSERT_TRUE(run.exited && run.exitCode == 0) << mode << ": " << run.output;
        const Jvm now = JvmOnPort(8080);
        EXPECT_NE(now.pid, before.pid) << mode << ": Tomcat was not restarted";
        EXPECT_EQ(parentOf(now.pid), runsv) << mode << ": the JVM is not under runsv";
        EXPECT_EQ(now.uid, before.uid) << mode;
        EXPECT_EQ(now.cmdline, before.cmdline) << mode;
        before.pid = now.pid;
        if (std::string(mode) == "deploy") {
            EXPECT_EQ(Der(PresentedCertificate(8443, "site.test")), Der(gateway_->Issued().back()));
        }
    }
    EXPECT_TRUE(PresentedCertificate(8443, "site.test").empty()) << "the undone HTTPS connector still serves";
    EXPECT_EQ(Get("http://site.test:8080/").status, 200);
}

}  // namespace
