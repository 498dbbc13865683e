// A whole deployment into a real Tomcat 10.1 (Debian's, with its JDK) laid out
// as an installed one on free loopback ports: through the configurator
// interface in a program of its own, against the local test gateway, which
// fetches auth.txt from that Tomcat. Afterwards the HTTPS port must present
// the issued certificate for the requested names (SNI) and serve auth.txt;
// the undo must bring back server.xml byte for byte with Tomcat serving as
// before. A JVM starts slowly, so each test starts Tomcat once.
#include <gtest/gtest.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/ExceptionEx.h"
#include "common/NetManager.h"
#include "common/Utf8Conv.h"
#include "deploy/KeltoFactory.h"
#include "deploy/tomcat/TomcatHome.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/Spawn.h"
#include "support/StateModes.h"
#include "support/RunitSupervisor.h"
#include "support/ServerChecks.h"
#include "support/FreePort.h"
#include "support/KeltoTestAccess.h"
#include "support/DeploySandbox.h"
#include "support/PackagedLayout.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"
#include "support/TomcatInstance.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Der;
using testsupport::Fetch;
using testsupport::Get;
using testsupport::LoopbackPortAccepts;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;
using testsupport::TomcatInstance;

// The processes that run Tomcat for this instance folder.
int JvmsOf(const std::string& home) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (!platform::IsProcessAlive(pid)) continue;
        for (const std::string& arg : ProcessArguments(pid)) {
            if (arg == "-Dcatalina.base=" + home) {
                ++count;
                break;
            }
        }
    }
    return count;
}

pid_t ParentOf(pid_t pid) {
    const std::map<pid_t, pid_t> parents = platform::ProcessParents();
    const auto it = parents.find(pid);
    return it == parents.end() ? 0 : it->second;
}

// Two Hosts; the default one carries a Valve that a copy must not repeat.
constexpr const char* kServerXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- a test instance -->\n"
    "<Server port=\"@SHUTDOWN@\" shutdown=\"SHUTDOWN\">\n"
    "  <Service name=\"Catalina\">\n"
    "    <Connector port=\"@HTTP@\" address=\"127.0.0.1\" protocol=\"HTTP/1.1\" connectionTimeout=\"20000\"/>\n"
    "    <Engine name=\"Catalina\" defaultHost=\"localhost\">\n"
    "      <Host name=\"localhost\" appBase=\"webapps\" autoDeploy=\"false\">\n"
    "        <Valve className=\"org.apache.catalina.valves.AccessLogValve\" directory=\"logs\"\n"
    "               prefix=\"localhost_access\" suffix=\".txt\" pattern=\"common\"/>\n"
    "      </Host>\n"
    "      <Host name=\"site.test\" appBase=\"webapps\" autoDeploy=\"false\"/>\n"
    "    </Engine>\n"
    "  </Service>\n"
    "</Server>\n";

// The deployment sandbox with a real Tomcat in it.
class TomcatDeploy : public testsupport::DeployWithGateway {
protected:
    void SetUp() override {
        if (!TomcatInstance::Available()) GTEST_SKIP() << "Debian's tomcat10 is not installed";
        testsupport::DeployWithGateway::SetUp();
        tomcat_ = std::make_unique<TomcatInstance>(base_ + "/tomcat");
    }
    void TearDown() override {
        if (HasFailure() && tomcat_) std::cerr << tomcat_->Diagnostics() << "\n";
        tomcat_.reset();
        testsupport::DeployWithGateway::TearDown();
    }
    bool Start(const std::string& serverXml) {
        std::string why;
        if (!tomcat_->Start(serverXml, &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        httpPort_ = tomcat_->HttpPort();
        httpsPort_ = tomcat_->HttpsPort();
        return true;
    }
    // A JVM under load may take a while between listening and serving.
    bool Serves(const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ServesPlainSite(name)) return true;
        }
        return false;
    }
    // Lays out an instance for a Tomcat the test starts itself; returns its
    // folder (CATALINA_HOME and CATALINA_BASE) without the trailing "/".
    std::string PrepareOwnStart() {
        tomcat_->Prepare(kServerXml);
        httpPort_ = tomcat_->HttpPort();
        httpsPort_ = tomcat_->HttpsPort();
        std::string home = tomcat_->Root();
        home.pop_back();
        return home;
    }
    // Only logs/, temp/ and work/ of the instance are the JVM's user's, as
    // Tomcat's own security notes describe.
    static void GiveRuntimeFolders(const std::string& home, const passwd& user) {
        for (const char* folder : {"logs", "temp", "work"}) {
            fs::create_directories(home + "/" + folder);
            for (const auto& entry : fs::recursive_directory_iterator(home + "/" + folder)) {
                lchown(entry.path().c_str(), user.pw_uid, user.pw_gid);
            }
            lchown((home + "/" + folder).c_str(), user.pw_uid, user.pw_gid);
        }
    }
    // Deploys site.test; it must then be served with the issued certificate.
    void DeploySiteTest() {
        auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "2"});
        ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
        ASSERT_FALSE(gateway_->Issued().empty());
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back()));
    }
    std::unique_ptr<TomcatInstance> tomcat_;
};

struct DeployCase {
    const char* name;
    std::string connectors;             // more Connectors; @HTTPS@ and @CA@ stand for the port and the CA folder
    std::vector<std::string> domains;   // requested
    std::vector<std::string> tlsNames;  // names that must present the new certificate afterwards
    std::string certName;               // base name of the keystore
    bool pemInSslcert = false;          // the CA's server files copied to conf/sslcert/site.test.*
};

void PrintTo(const DeployCase& c, std::ostream* os) { *os << c.name; }

class TomcatDeployCase : public TomcatDeploy, public ::testing::WithParamInterface<DeployCase> {};

TEST_P(TomcatDeployCase, CertificateIsServedAndUndoRestoresServerXml) {
    const DeployCase& c = GetParam();
    const std::string caDir = testsupport::TestCaDir();
    ASSERT_FALSE(caDir.empty()) << "run inside scripts/testns";
    const std::string xml =
        testsupport::ReplaceAll(kServerXml, "<Engine", testsupport::ReplaceAll(c.connectors, "@CA@", caDir) + "<Engine");
    if (c.pemInSslcert) {
        const std::string sslcert = base_ + "/tomcat/conf/sslcert/";
        fs::create_directories(sslcert);
        testsupport::CopyFileForTest(caDir + "/server.crt", sslcert + "site.test.crt");
        testsupport::CopyFileForTest(caDir + "/server.key", sslcert + "site.test.key");
        testsupport::CopyFileForTest(caDir + "/server.crt", sslcert + "site.test.chain.crt");
    }
    ASSERT_TRUE(Start(xml));
    const std::string root = tomcat_->Root();
    const std::string original = tomcat_->ServerXml();
    ASSERT_TRUE(Serves("site.test"));
    const std::string oldTls = c.connectors.empty() ? "" : PresentedCertificate(httpsPort_, c.tlsNames.front());
    if (!c.connectors.empty()) {
        ASSERT_FALSE(oldTls.empty()) << tomcat_->Diagnostics();
    }

    auto run = Demo("deploy", c.domains, gateway_->Url(), "", {"--web-type", "2"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    EXPECT_EQ(testsupport::StateExposure(app_, "demo_deploy.log", run.output), "");
    ASSERT_FALSE(gateway_->Issued().empty());
    const std::string issued = Der(gateway_->Issued().back());

    for (const std::string& name : c.tlsNames) {
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, name)), issued) << name;
        // The site answers over TLS; its verification file went once the
        // gateway had checked it.
        Fetch f = Get(Url("https", name, httpsPort_) + "auth/auth.txt", gateway_->RootPem());
        EXPECT_EQ(f.code, CURLE_OK) << name << ": " << f.error;
        EXPECT_EQ(f.status, 404) << name;
    }
    const std::string edited = ReadFileForTest(root + "conf/server.xml");
    EXPECT_EQ(edited.find("AccessLogValve"), edited.rfind("AccessLogValve")) << "a Host copy cloned the Valve";
    EXPECT_EQ(edited.find("<Connector port=\"" + std::to_string(httpsPort_)),
              edited.rfind("<Connector port=\"" + std::to_string(httpsPort_)));
    // The pass phrase is in server.xml and the keystore, and nowhere else.
    struct stat st {};
    ASSERT_EQ(stat((root + "conf/server.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07, 0u);
    ASSERT_EQ(stat((root + "conf/sslcert/" + c.certName + ".pfx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(root + "conf/sslcert/" + c.certName + ".crt"));
    EXPECT_FALSE(fs::exists(root + "conf/sslcert/" + c.certName + ".chain.crt"));
    if (c.pemInSslcert) {
        for (const char* f : {"site.test.crt", "site.test.key", "site.test.chain.crt"}) {
            EXPECT_TRUE(fs::exists(root + "conf/sslcert/" + f)) << f << " is in use and was removed";
        }
    }
    EXPECT_EQ(ReadFileForTest(app_ + "RunLog/demo_deploy.log").find("brelqatuv"), std::string::npos);
    EXPECT_EQ(run.output.find("brelqatuv"), std::string::npos);

    auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "2"});
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(testsupport::StateExposure(app_, "demo_deploy.log", undo.output), "");
    EXPECT_EQ(ReadFileForTest(root + "conf/server.xml"), original);
    EXPECT_TRUE(Serves("site.test"));
    if (c.connectors.empty()) {
        EXPECT_FALSE(LoopbackPortAccepts(httpsPort_));
    } else {
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, c.tlsNames.front())), Der(oldTls));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TomcatDeployCase,
    ::testing::Values(
        // c.test is no Host: a copy of the default Host, its twin an Alias of the copy.
        DeployCase{"new_host_and_connector", "", {"c.test"}, {"c.test", "www.c.test"}, "c.test"},
        // site.test is a Host already served over TLS from PEM files: the
        // connector takes the keystore, the twin joins the Host as an Alias.
        DeployCase{"existing_tls_connector",
                   "<Connector port=\"@HTTPS@\" address=\"127.0.0.1\" SSLEnabled=\"true\" scheme=\"https\" "
                   "secure=\"true\">\n"
                   "      <SSLHostConfig>\n"
                   "        <Certificate certificateFile=\"@CA@/server.crt\" "
                   "certificateKeyFile=\"@CA@/server.key\"/>\n"
                   "      </SSLHostConfig>\n    </Connector>\n    ",
                   {"site.test"}, {"site.test", "www.site.test"}, "site.test"},
        // The same, its PEM files in conf/sslcert under the names the new
        // keystore would take: they are in use, so the keystore takes
        // another name and the undo serves them again.
        DeployCase{"existing_tls_connector_pem_in_sslcert",
                   "<Connector port=\"@HTTPS@\" address=\"127.0.0.1\" SSLEnabled=\"true\" scheme=\"https\" "
                   "secure=\"true\">\n"
                   "      <SSLHostConfig>\n"
                   "        <Certificate certificateFile=\"conf/sslcert/site.test.crt\" "
                   "certificateKeyFile=\"conf/sslcert/site.test.key\" "
                   "certificateChainFile=\"conf/sslcert/site.test.chain.crt\"/>\n"
                   "      </SSLHostConfig>\n    </Connector>\n    ",
                   {"site.test"}, {"site.test", "www.site.test"}, "site.test(1)", true}),
    [](const ::testing::TestParamInfo<DeployCase>& info) { return std::string(info.param.name); });

// A Connector that already holds the HTTPS port but says it is no HTTPS one
// (scheme "http"): the added Connector cannot bind, Tomcat keeps presenting
// the old certificate. That must fail the deployment, with server.xml put
// back and Tomcat serving as before.
// Four renewals leave only the keystores server.xml and the undo record's
// copy of it name: each holds a private key.
TEST_F(TomcatDeploy, FourDeploymentsKeepOnlyTheKeystoresStillNamed) {
    if (!Start(kServerXml)) return;
    for (int i = 0; i < 4; ++i) {
        DeploySiteTest();
        if (HasFatalFailure()) return;
    }
    const std::string conf = tomcat_->Root() + "conf";
    EXPECT_EQ(testsupport::EntriesNamedByNone(conf + "/sslcert", {conf + "/server.xml", app_ + "Config/Backup"}),
              std::vector<std::string>{});
}

TEST_F(TomcatDeploy, OldCertificateStillPresentedFailsAndRollsBack) {
    const std::string caDir = testsupport::TestCaDir();
    ASSERT_FALSE(caDir.empty()) << "run inside scripts/testns";
    const std::string connector =
        "<Connector port=\"@HTTPS@\" address=\"127.0.0.1\" SSLEnabled=\"true\" scheme=\"http\">\n"
        "      <SSLHostConfig><Certificate certificateFile=\"" + caDir + "/server.crt\" certificateKeyFile=\"" +
        caDir + "/server.key\"/></SSLHostConfig>\n    </Connector>\n    ";
    ASSERT_TRUE(Start(testsupport::ReplaceAll(kServerXml, "<Engine", connector + "<Engine")));
    const std::string original = tomcat_->ServerXml();
    ASSERT_TRUE(Serves("site.test"));
    const std::string oldTls = PresentedCertificate(httpsPort_, "site.test");
    ASSERT_FALSE(oldTls.empty()) << tomcat_->Diagnostics();

    auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "2"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("does not present the new certificate"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFileForTest(tomcat_->Root() + "conf/server.xml"), original);
    EXPECT_TRUE(Serves("site.test"));
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(oldTls));
}

// A deployment killed inside its restart (Tomcat down on the new
// server.xml, or up on it but not yet checked) is put right by whatever runs
// next, at the first try: the undo puts server.xml back and starts Tomcat;
// a new deployment repairs the interrupted one, then reads the server.xml
// the repair put back and deploys.
struct InterruptedCase {
    const char* name;
    const char* killAt;
    const char* next;  // "deploy" or "restore"
};

void PrintTo(const InterruptedCase& c, std::ostream* os) { *os << c.name; }

class TomcatInterrupted : public TomcatDeploy, public ::testing::WithParamInterface<InterruptedCase> {};

TEST_P(TomcatInterrupted, NextRunRepairsAndSucceedsAtTheFirstTry) {
    const InterruptedCase& c = GetParam();
    ASSERT_TRUE(Start(kServerXml));
    const std::string original = tomcat_->ServerXml();
    ASSERT_TRUE(Serves("site.test"));

    auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "2", "--kill-at", c.killAt});
    EXPECT_FALSE(run.exited && run.exitCode == 0) << run.output;
    EXPECT_NE(ReadFileForTest(tomcat_->Root() + "conf/server.xml"), original);

    const bool deploy = std::string(c.next) == "deploy";
    auto next = deploy ? Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "2"})
                       : Demo("restore", {}, gateway_->Url(), "", {"--web-type", "2"});
    ASSERT_TRUE(next.exited && next.exitCode == 0) << next.output;
    EXPECT_TRUE(Serves("site.test"));
    if (deploy) {
        ASSERT_FALSE(gateway_->Issued().empty());
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back()));
    } else {
        EXPECT_EQ(ReadFileForTest(tomcat_->Root() + "conf/server.xml"), original);
        EXPECT_FALSE(LoopbackPortAccepts(httpsPort_));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TomcatInterrupted,
                         ::testing::Values(InterruptedCase{"after_stop_then_undo", "after-stop", "restore"},
                                           InterruptedCase{"after_stop_then_deploy", "after-stop", "deploy"},
                                           InterruptedCase{"after_start_then_undo", "after-start", "restore"},
                                           InterruptedCase{"after_start_then_deploy", "after-start", "deploy"}),
                         [](const ::testing::TestParamInfo<InterruptedCase>& info) {
                             return std::string(info.param.name);
                         });

// The JVM on the HTTP port as /proc shows it: its real user and whether its
// command line holds every one of the options.
struct JvmSeen {
    uid_t uid = 0;
    bool hasOptions = false;
};

JvmSeen SeeJvm(int httpPort, const std::vector<std::string>& options) {
    JvmSeen seen;
    std::uint32_t pid = 0;
    if (!CNetManager::GetListeningPortPid(static_cast<unsigned>(httpPort), pid)) return seen;
    struct stat st {};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) seen.uid = st.st_uid;
    const std::vector<std::string> argv = ProcessArguments(static_cast<pid_t>(pid));
    seen.hasOptions = std::all_of(options.begin(), options.end(), [&](const std::string& o) {
        return std::find(argv.begin(), argv.end(), o) != argv.end();
    });
    return seen;
}

// A Tomcat its administrator runs as the user tomcat, with options of its
// own: after the deployment and after the undo the JVM on the port is still
// that user's, with the same options, and serves.
TEST_F(TomcatDeploy, TomcatOfAnotherUserComesBackAsThatUserWithItsOptions) {
    const struct passwd* user = getpwnam("tomcat");
    if (!user) GTEST_SKIP() << "no user tomcat";
    tomcat_->Prepare(kServerXml);
    httpPort_ = tomcat_->HttpPort();
    httpsPort_ = tomcat_->HttpsPort();
    std::string home = tomcat_->Root();
    home.pop_back();
    // The instance is that user's, as a packaged one's data is.
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        lchown(entry.path().c_str(), user->pw_uid, user->pw_gid);
    }
    lchown(home.c_str(), user->pw_uid, user->pw_gid);
    const std::vector<std::string> options{"-Djava.awt.headless=true", "-Djava.io.tmpdir=" + home + "/temp",
                                           "-Dexample.marker=kept"};
    std::string javaOpts;
    for (const std::string& o : options) javaOpts += (javaOpts.empty() ? "" : " ") + o;
    const platform::CommandResult started = platform::RunCommand(
        {"/usr/bin/setpriv", "--reuid=tomcat", "--regid=tomcat", "--init-groups", "/usr/bin/env", "-i",
         "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", "CATALINA_HOME=" + home, "CATALINA_BASE=" + home,
         "JAVA_OPTS=" + javaOpts, home + "/bin/catalina.sh", "start"},
        std::chrono::seconds(60));
    ASSERT_TRUE(started.exited && started.exitCode == 0) << started.output;
    ASSERT_TRUE(Serves("site.test")) << tomcat_->Diagnostics();
    JvmSeen before = SeeJvm(httpPort_, options);
    ASSERT_EQ(before.uid, user->pw_uid);
    ASSERT_TRUE(before.hasOptions);

    auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "2"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    ASSERT_FALSE(gateway_->Issued().empty());
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back()));
    JvmSeen deployed = SeeJvm(httpPort_, options);
    EXPECT_EQ(deployed.uid, user->pw_uid) << "the JVM came back as another user";
    EXPECT_TRUE(deployed.hasOptions) << "the JVM came back without its options";
    struct stat st {};
    ASSERT_EQ(stat((home + "/conf/sslcert/site.test.pfx").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->pw_uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Its own server.xml: the JVM reads it as owner, so the others lose it.
    ASSERT_EQ(stat((home + "/conf/server.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "2"});
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_TRUE(Serves("site.test"));
    JvmSeen undone = SeeJvm(httpPort_, options);
    EXPECT_EQ(undone.uid, user->pw_uid) << "the JVM came back as another user";
    EXPECT_TRUE(undone.hasOptions) << "the JVM came back without its options";
}

// A root JVM whose CATALINA_BASE configuration folder another user owns:
// refused before the gateway is asked, and nothing written there.
TEST_F(TomcatDeploy, ConfFolderOfAnotherUserIsRefusedBeforeTheGateway) {
    const struct passwd* user = getpwnam("nobody");
    ASSERT_NE(user, nullptr);
    ASSERT_TRUE(Start(kServerXml));
    ASSERT_TRUE(Serves("site.test"));
    const std::string conf = tomcat_->Root() + "conf";
    ASSERT_EQ(chown(conf.c_str(), user->pw_uid, user->pw_gid), 0);

    auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "2"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("belongs to another user"), std::string::npos) << run.output;
    EXPECT_TRUE(gateway_->Issued().empty());
    EXPECT_FALSE(fs::exists(conf + "/sslcert"));
    EXPECT_EQ(ReadFileForTest(conf + "/server.xml"), tomcat_->ServerXml());
    chown(conf.c_str(), 0, 0);
}

// Tomcat keeps a static file a few seconds after it served it: a run that
// failed after the domain check, retried at once, writes a new auth.txt that
// Tomcat does not serve yet. The retry waits until it does before asking
// the gateway, and succeeds at the first try.
TEST_F(TomcatDeploy, RetryRightAfterAFailedRunPassesTheDomainCheck) {
    ASSERT_TRUE(Start(kServerXml));
    ASSERT_TRUE(Serves("site.test"));
    testsupport::GatewayFault refuse;
    refuse.on = "certificateRequest";
    refuse.code = "internalError";
    gateway_->AddFault(refuse);
    auto failed = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "2"});
    ASSERT_EQ(failed.exitCode, 1) << failed.output;
    ASSERT_EQ(gateway_->Count("certificateRequest"), 1) << "the first run must fail after the domain check";
    gateway_->ClearFaults();

    auto retry = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "2"});
    ASSERT_TRUE(retry.exited && retry.exitCode == 0) << retry.output;
    ASSERT_FALSE(gateway_->Issued().empty());
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back()));
}

// The instance's conf/ is a link to a folder outside CATALINA_BASE (as a
// packaged Tomcat keeps it): the deployment edits server.xml there. The undo,
// run while Tomcat is stopped, finds the instance from the record, puts that
// server.xml back byte for byte, leaves the link a link and starts Tomcat.
TEST_F(TomcatDeploy, UndoWhileStoppedRestoresServerXmlInALinkedConfFolder) {
    const std::string etc = base_ + "/etc-tomcat";
    fs::create_directories(etc);
    ::chmod(etc.c_str(), 0755);
    fs::create_directories(tomcat_->Root());
    fs::create_symlink(etc, tomcat_->Root() + "conf");
    ASSERT_TRUE(Start(kServerXml));
    const std::string original = ReadFileForTest(etc + "/server.xml");
    ASSERT_EQ(original, tomcat_->ServerXml());
    ASSERT_TRUE(Serves("site.test"));

    auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "2"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    EXPECT_NE(ReadFileForTest(etc + "/server.xml"), original);
    tomcat_->Stop();
    ASSERT_FALSE(LoopbackPortAccepts(httpPort_));

    auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "2"});
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(ReadFileForTest(etc + "/server.xml"), original);
    EXPECT_TRUE(fs::is_symlink(tomcat_->Root() + "conf"));
    EXPECT_TRUE(Serves("site.test"));
    EXPECT_FALSE(LoopbackPortAccepts(httpsPort_));
}

// The packaged layout: Tomcat's programs in CATALINA_HOME, the instance in a
// CATALINA_BASE of its own. The undo, run while Tomcat is stopped, must start
// it again from the home's scripts, which the base does not have.
TEST_F(TomcatDeploy, UndoWhileStoppedStartsTomcatFromItsSeparateHome) {
    const std::string home = "/usr/share/tomcat10";
    const std::string base = base_ + "/tomcat-base";
    for (const char* d : {"conf", "logs", "temp", "work", "webapps/ROOT"}) fs::create_directories(base + "/" + d);
    for (const char* f : {"web.xml", "logging.properties", "catalina.properties", "context.xml", "tomcat-users.xml",
                          "jaspic-providers.xml"}) {
        testsupport::CopyFileForTest(home + "/etc/" + f, base + "/conf/" + f);
    }
    testsupport::WriteFileForTest(base + "/webapps/ROOT/index.html", "plain site\n");
    httpPort_ = testsupport::FreePort();
    do {
        httpsPort_ = testsupport::FreePort();
    } while (httpsPort_ == httpPort_);
    int shutdownPort = 0;
    do {
        shutdownPort = testsupport::FreePort();
    } while (shutdownPort == httpPort_ || shutdownPort == httpsPort_);
    const std::string original = testsupport::ReplaceAll(
        testsupport::ReplaceAll(testsupport::ReplaceAll(kServerXml, "@HTTP@", std::to_string(httpPort_)), "@HTTPS@",
                                std::to_string(httpsPort_)),
        "@SHUTDOWN@", std::to_string(shutdownPort));
    testsupport::WriteFileForTest(base + "/conf/server.xml", original);
    auto control = [&](const char* script) {
        return platform::RunCommand({"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin",
                                     "CATALINA_HOME=" + home, "CATALINA_BASE=" + base, home + "/bin/" + script},
                                    std::chrono::seconds(60));
    };
    ASSERT_TRUE(control("startup.sh").exited);
    ASSERT_TRUE(Serves("site.test"));

    auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "2"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    EXPECT_NE(ReadFileForTest(base + "/conf/server.xml"), original);
    const platform::CommandResult stopped = control("shutdown.sh");
    ASSERT_TRUE(stopped.exited && stopped.exitCode == 0) << stopped.output;
    for (int i = 0; i < 600 && LoopbackPortAccepts(httpPort_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(LoopbackPortAccepts(httpPort_));

    auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "2"});
    EXPECT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(ReadFileForTest(base + "/conf/server.xml"), original);
    // Counted as started only once it answers: Tomcat binds its ports long
    // before it has deployed the site.
    const Fetch served = Get(Url("http", "site.test", httpPort_));
    EXPECT_EQ(served.status, 200) << served.error << "\n" << ReadFileForTest(base + "/logs/catalina.out");
    std::uint32_t jvm = 0;
    if (CNetManager::GetListeningPortPid(static_cast<unsigned>(httpPort_), jvm)) kill(static_cast<pid_t>(jvm), SIGKILL);
}

// Without a shutdown port the scripts cannot stop Tomcat: the old JVM must
// still be gone before the new one starts, and the start counts only once
// Tomcat listens again.
TEST_F(TomcatDeploy, RestartWithoutShutdownPortLeavesOneJvm) {
    std::string xml = testsupport::ReplaceAll(kServerXml, "port=\"@SHUTDOWN@\"", "port=\"-1\"");
    ASSERT_TRUE(Start(xml));
    std::uint32_t before = 0;
    ASSERT_TRUE(CNetManager::GetListeningPortPid(static_cast<unsigned>(httpPort_), before));
    std::unique_ptr<KeltoBase> kelto = CreateKelto(kWebServerTomcat, DeploymentSettings::Read());
    kelto->Initialize(L"https://gateway.test/", httpPort_, httpsPort_);
    SiteAddrList sites;
    kelto->GetSitesInfo(sites);
    EXPECT_EQ(sites, (SiteAddrList{L"localhost", L"site.test"}));

    ASSERT_NO_THROW(kelto->ApplyConfig());
    std::uint32_t after = 0;
    ASSERT_TRUE(CNetManager::GetListeningPortPid(static_cast<unsigned>(httpPort_), after));
    EXPECT_NE(after, before);
    EXPECT_FALSE(platform::IsProcessAlive(static_cast<pid_t>(before))) << "the old JVM still runs";
    EXPECT_TRUE(Serves("site.test"));
    // The helper's stop needs the new JVM's port: end it here.
    kill(static_cast<pid_t>(after), SIGKILL);
}

// A local user who binds Tomcat's HTTP port while it restarts (its ports are
// unprivileged) is not taken for the new JVM: the start fails naming that
// process and its user, and nothing signals it.
TEST_F(TomcatDeploy, ListenerOfAnotherUserTakingThePortIsNotTheServer) {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody || geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_TRUE(Start(kServerXml));
    ASSERT_TRUE(Serves("site.test"));
    std::uint32_t jvm = 0;
    ASSERT_TRUE(CNetManager::GetListeningPortPid(static_cast<unsigned>(httpPort_), jvm));
    // Detached to init, as the user's own process is; it takes the port the
    // moment the old JVM lets it go.
    const uid_t uid = nobody->pw_uid;
    const int port = httpPort_;
    const pid_t parent = fork();
    if (parent == 0) {
        if (fork() == 0) {
            setsid();
            if (setgid(65534) != 0 || setuid(uid) != 0) _exit(2);
            while (testsupport::ListenOnLoopback(port) < 0) usleep(1000);
            for (;;) pause();
        }
        _exit(0);
    }
    platform::WaitForChild(parent, std::chrono::seconds(5));

    std::unique_ptr<KeltoBase> kelto = CreateKelto(kWebServerTomcat, DeploymentSettings::Read());
    kelto->Initialize(L"https://gateway.test/", httpPort_, httpsPort_);
    std::string failure;
    try {
        kelto->ApplyConfig();
    } catch (const std::exception& e) {
        failure = WideToUtf8Lenient(GetExceptionText(e));
    }
    std::uint32_t holder = 0;
    ASSERT_TRUE(CNetManager::GetListeningPortPid(static_cast<unsigned>(httpPort_), holder));
    const std::optional<platform::ProcessIdentity> holderId = platform::IdentifyProcess(static_cast<pid_t>(holder));
    EXPECT_EQ(platform::ProcessUser(static_cast<pid_t>(holder)), uid) << "the port is not the other user's";
    EXPECT_NE(failure.find("pid " + std::to_string(holder) + " of user nobody"), std::string::npos)
        << "a start on a port another user holds was taken: " << failure;
    EXPECT_NE(StateOf(*kelto).pid, static_cast<int>(holder)) << "the other user's process is recorded as the server";
    // A restart stops whatever the run now takes for the server (as the
    // roll-back does): that leaves it alone too.
    try {
        kelto->ApplyConfig();
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(holderId);
    EXPECT_TRUE(platform::IsSameProcess(*holderId)) << "the other user's process was signalled";
    kill(static_cast<pid_t>(holder), SIGKILL);
    // The new JVM, which could not take its port, is this test's to end.
    if (StateOf(*kelto).pid > 0) platform::TerminateProcessTree(StateOf(*kelto).pid, std::chrono::seconds(2));
}

// A Tomcat that a supervisor runs (here runit, as a packaged Tomcat runs
// under its service): stopped and started through the service, so it stays
// supervised and no second JVM appears beside it.
TEST_F(TomcatDeploy, ServiceRunTomcatIsRestartedThroughItsService) {
    RunitSupervisor supervisor;
    ASSERT_TRUE(supervisor.ok()) << supervisor.error();
    std::unique_ptr<platform::ServiceManager> manager = platform::OpenServiceManager();
    ASSERT_STREQ(manager->BackendName(), "runit");
    tomcat_->Prepare(kServerXml);
    httpPort_ = tomcat_->HttpPort();
    httpsPort_ = tomcat_->HttpsPort();
    std::string home = tomcat_->Root();
    home.pop_back();
    const platform::ServiceDefinition service{
        "tomcat-test",
        {"/usr/bin/env", "PATH=/usr/bin:/bin", "CATALINA_HOME=" + home, "CATALINA_BASE=" + home,
         home + "/bin/catalina.sh", "run"},
        home,
        "Tomcat under test"};
    ASSERT_EQ(manager->Register(service), 0);
    ASSERT_EQ(manager->Start("tomcat-test"), 0);
    ASSERT_TRUE(Serves("site.test"))
        << tomcat_->Diagnostics();
    auto before = manager->QueryStatus("tomcat-test");
    ASSERT_TRUE(before && before->state == platform::ServiceState::Running);

    std::unique_ptr<KeltoBase> kelto = CreateKelto(kWebServerTomcat, DeploymentSettings::Read());
    kelto->Initialize(L"https://gateway.test/", httpPort_, httpsPort_);
    EXPECT_NO_THROW(kelto->ApplyConfig());

    auto after = manager->QueryStatus("tomcat-test");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, platform::ServiceState::Running);
    EXPECT_NE(after->pid, before->pid);
    std::uint32_t listener = 0;
    ASSERT_TRUE(CNetManager::GetListeningPortPid(static_cast<unsigned>(httpPort_), listener));
    EXPECT_EQ(static_cast<pid_t>(listener), after->pid) << "the JVM on the port is not the supervised one";
    EXPECT_EQ(JvmsOf(home), 1) << "a second Tomcat runs beside the supervised one";
    EXPECT_TRUE(Serves("site.test"));
    manager->Delete("tomcat-test");
}

// A Tomcat that runit runs as its own user (`chpst -u`, as a packaged
// service runs it), its instance root's but for logs/, temp/ and work/:
// whoever owns server.xml, the deployment leaves the JVM able to read it (a
// root-owned 0644 file keeps its mode; one the JVM reads as owner or
// through its group loses the others' bits), the JVM comes back under the
// same runsv as that user and serves the new certificate.
struct SupervisedReaderCase {
    const char* name;
    bool ownedByJvm;   // server.xml belongs to the JVM's user, else to root
    bool jvmsGroup;    // its group is the JVM's group, else root's
    mode_t expected;   // its mode after the deployment
};

void PrintTo(const SupervisedReaderCase& c, std::ostream* os) { *os << c.name; }

class TomcatUnderRunsvAsItsUser : public TomcatDeploy, public ::testing::WithParamInterface<SupervisedReaderCase> {};

TEST_P(TomcatUnderRunsvAsItsUser, ServerXmlStaysReadableByTheJvm) {
    const SupervisedReaderCase& c = GetParam();
    const struct passwd* user = getpwnam("tomcat");
    if (!user) GTEST_SKIP() << "no user tomcat";
    RunitSupervisor supervisor;
    ASSERT_TRUE(supervisor.ok()) << supervisor.error();
    const std::string home = PrepareOwnStart();
    GiveRuntimeFolders(home, *user);
    const std::string serverXml = home + "/conf/server.xml";
    ASSERT_EQ(chown(serverXml.c_str(), c.ownedByJvm ? user->pw_uid : 0, c.jvmsGroup ? user->pw_gid : 0), 0);
    ASSERT_EQ(chmod(serverXml.c_str(), 0644), 0);
    const std::string service = supervisor.AddService(
        "tomcat-own-user", "#!/bin/sh\nexec 2>&1\nexec chpst -u tomcat:tomcat /usr/bin/env -i PATH=/usr/bin:/bin "
                           "LANG=C.UTF-8 CATALINA_HOME=" + home + " CATALINA_BASE=" + home + " " + home +
                               "/bin/catalina.sh run\n");
    ASSERT_TRUE(Serves("site.test")) << tomcat_->Diagnostics();
    const testsupport::ListenerSeen before = testsupport::SeeListener(httpPort_);
    ASSERT_EQ(before.uid, user->pw_uid);
    const pid_t runsv = ParentOf(before.pid);
    ASSERT_TRUE(platform::ProcessImagePath(runsv).ends_with("/runsv"));

    ASSERT_NO_FATAL_FAILURE(DeploySiteTest());
    struct stat st {};
    ASSERT_EQ(stat(serverXml.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.ownedByJvm ? user->pw_uid : 0u);
    EXPECT_EQ(st.st_gid, c.jvmsGroup ? user->pw_gid : 0u);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << "server.xml is not as the JVM's user must find it";
    ASSERT_EQ(stat((home + "/conf/sslcert/site.test.pfx").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->pw_uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const testsupport::ListenerSeen deployed = testsupport::SeeListener(httpPort_);
    EXPECT_EQ(testsupport::RunDifferences(before, deployed, true), "");
    EXPECT_EQ(ParentOf(deployed.pid), runsv) << "the JVM is no longer runit's";
    EXPECT_EQ(JvmsOf(home), 1) << "a second Tomcat runs beside the supervised one";
}

INSTANTIATE_TEST_SUITE_P(Cases, TomcatUnderRunsvAsItsUser,
                         ::testing::Values(SupervisedReaderCase{"root_owned", false, false, 0644},
                                           SupervisedReaderCase{"root_owned_jvms_group", false, true, 0640},
                                           SupervisedReaderCase{"jvms_own", true, true, 0640}),
                         [](const ::testing::TestParamInfo<SupervisedReaderCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

// A Tomcat run as `nobody` from a root-owned instance (only logs/, temp/ and
// work/ are its user's, as Tomcat's own security notes describe), server.xml
// root's and 0644: the deployment leaves server.xml readable by the JVM's
// user, and the undo, run while Tomcat is down, starts it again as that
// user, from the launch the deployment recorded.
TEST_F(TomcatDeploy, TomcatOfNobodyFromARootOwnedBaseStaysReadableAndComesBackAsNobody) {
    const struct passwd* user = getpwnam("nobody");
    ASSERT_NE(user, nullptr);
    const std::string home = PrepareOwnStart();
    GiveRuntimeFolders(home, *user);
    const std::string serverXml = home + "/conf/server.xml";
    ASSERT_EQ(chown(serverXml.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(serverXml.c_str(), 0644), 0);
    const platform::CommandResult started = platform::RunCommand(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid),
         "--clear-groups", "/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
         "CATALINA_HOME=" + home, "CATALINA_BASE=" + home, home + "/bin/catalina.sh", "start"},
        std::chrono::seconds(60));
    ASSERT_TRUE(started.exited && started.exitCode == 0) << started.output;
    ASSERT_TRUE(Serves("site.test")) << tomcat_->Diagnostics();
    const testsupport::ListenerSeen before = testsupport::SeeListener(httpPort_);
    ASSERT_EQ(before.uid, user->pw_uid);

    ASSERT_NO_FATAL_FAILURE(DeploySiteTest());
    struct stat st {};
    ASSERT_EQ(stat(serverXml.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the JVM's user could no longer read server.xml";
    const testsupport::ListenerSeen deployed = testsupport::SeeListener(httpPort_);
    EXPECT_EQ(testsupport::RunDifferences(before, deployed, true), "");

    // Down (a run killed after the stop, say): the undo starts it as nobody.
    ::kill(deployed.pid, SIGKILL);
    for (int i = 0; i < 100 && LoopbackPortAccepts(httpPort_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(LoopbackPortAccepts(httpPort_));
    auto undo = Demo("restore", {}, gateway_->Url(), "", {"--web-type", "2"});
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_TRUE(Serves("site.test"));
    EXPECT_EQ(testsupport::RunDifferences(before, testsupport::SeeListener(httpPort_), true), "")
        << "the undo started Tomcat otherwise than it ran";
}

// A Tomcat started by root whose environment makes the JVM load a library
// from a folder `nobody` owns: relaunching it as root would run nobody's
// code as root. Refused before the gateway is asked, naming the file, and
// Tomcat was never stopped.
TEST_F(TomcatDeploy, RootJvmLoadingAnotherUsersLibraryIsRefusedBeforeTheGateway) {
    const struct passwd* user = getpwnam("nobody");
    ASSERT_NE(user, nullptr);
    const std::string home = PrepareOwnStart();
    const std::string theirs = base_ + "/nobodys";
    fs::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), user->pw_uid, user->pw_gid), 0);
    // Missing for now: the loader skips it; nobody may put one there later.
    const std::string library = theirs + "/libhook.so";
    const platform::CommandResult started = platform::RunCommand(
        {"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", "CATALINA_HOME=" + home,
         "CATALINA_BASE=" + home, "LD_PRELOAD=" + library, home + "/bin/catalina.sh", "start"},
        std::chrono::seconds(60));
    ASSERT_TRUE(started.exited && started.exitCode == 0) << started.output;
    ASSERT_TRUE(Serves("site.test")) << tomcat_->Diagnostics();
    const testsupport::ListenerSeen before = testsupport::SeeListener(httpPort_);
    ASSERT_EQ(before.uid, 0u);

    auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", "2"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(library), std::string::npos) << run.output;
    EXPECT_EQ(gateway_->Count("certificateRequest"), 0);
    EXPECT_TRUE(gateway_->Issued().empty());
    EXPECT_EQ(testsupport::SeeListener(httpPort_).pid, before.pid) << "Tomcat was restarted";
    EXPECT_EQ(ReadFileForTest(home + "/conf/server.xml"), tomcat_->ServerXml());
}

}  // namespace
