// One Key Deployment end to end: the main window (offscreen, real skins and
// language tables, the program's own services) deploys into a real nginx,
// Apache httpd and Tomcat with
// a certificate from the local test gateway, writes the deployment record,
// restarts the renewal service under a real runit supervisor, and "Undo
// Deployment" puts the server's configuration back byte for byte.
//
// The window runs in a copy of this test program inside a program folder of
// its own (the configurator keeps its state beside the program), as the
// disabled test below; the parent lays out the server, the gateway, the
// supervisor and the machine root and runs it.
//
// Where the renewal service cannot be restarted safely (systemd, answered by
// a stand-in systemctl, keeps a unit whose stop would end every process the
// service started), the deployment stands all the same: shown as succeeded,
// the service's failure named, its undo offered and working.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/GuiWnd.h"
#include "deploy/SiteListMerge.h"
#include "app/WorkerState.h"
#include "common/Utf8Conv.h"
#include "deploy/DeploymentRecord.h"
#include "platform/ServiceManager.h"
#include "support/ApacheServer.h"
#include "support/DeploySandbox.h"
#include "support/NginxServer.h"
#include "support/RunitSupervisor.h"
#include "support/SystemctlStandIn.h"
#include "support/TomcatInstance.h"
#include "support/WindowDriver.h"
#include "uilib/UiTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFileForTest;
using testsupport::WriteFileForTest;

constexpr const char* kChildFilter = "--gtest_filter=VantreoWindowChild.DISABLED_DeployAndUndo";

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// What the window is to deploy into, and what the child checks.
struct ServerRun {
    std::string option;  // the web-server option to select
    int type = 3;
    std::string conf;    // the configuration file the undo must restore byte for byte
    std::string sites;   // the site list line the box must show
    std::string body;    // what GET / over HTTPS answers; empty: not checked
    int httpPort = 0, httpsPort = 0;
    // Deploy twice before the undo: the undo goes back to the first
    // deployment, whose certificate stays renewed.
    bool twice = false;
    int requestsBefore = 0;  // certificate requests the gateway had already answered
    // systemd runs the machine, and its unit of the service would end every
    // process the service started: the service is not restarted.
    bool serviceRefused = false;
};

class VantreoWindowDeploy : public testsupport::DeployWithGateway {
protected:
    // Lays out the machine root (settings, record, a runit supervisor with
    // the renewal service) and runs the window in its own program folder.
    void DeployThroughWindow(const ServerRun& run) {
        RunitSupervisor supervisor;
        ASSERT_TRUE(supervisor.ok()) << supervisor.error();
        const std::string machine = supervisor.root();
        // The renewal service stands in as a plain long-running program: what
        // is checked is that the deployment restarts it and finds it running.
        auto manager = platform::OpenServiceManager();
        ASSERT_STREQ(manager->BackendName(), "runit");
        ASSERT_EQ(manager->Register({"kestsvc", {"/bin/sleep", "100000"}, "/", "renewal service stand-in"}), 0);

        fs::create_directories(machine + "etc/vantreo");
        WriteFileForTest(machine + "etc/vantreo/Settings.xml",
                         "<settings><gatewayUrl>" + gateway_->Url() + "</gatewayUrl></settings>\n");
        fs::create_directories(machine + "var/lib/kestrane/Config");
        fs::copy_file(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Kestrane.xml",
                      machine + "var/lib/kestrane/Config/Kestrane.xml");
        WriteFileForTest(base_ + "/ca.pem", gateway_->RootPem());
        const std::string original = ReadFileForTest(run.conf);

        const std::string program = app_ + "vantreo_window";
        fs::copy_file("/proc/self/exe", program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms::owner_all);
        std::vector<std::string> argv{
            "/usr/bin/env", "VANTREO_ROOT=" + machine, "QT_QPA_PLATFORM=offscreen", "E2E_OPTION=" + run.option,
            "E2E_TYPE=" + std::to_string(run.type), "E2E_CONF=" + run.conf, "E2E_SITES=" + run.sites,
            "E2E_BODY=" + run.body, "E2E_HTTP=" + std::to_string(run.httpPort),
            "E2E_HTTPS=" + std::to_string(run.httpsPort), "E2E_CA=" + base_ + "/ca.pem",
            std::string("E2E_TWICE=") + (run.twice ? "1" : ""),
            std::string("E2E_SERVICE_REFUSED=") + (run.serviceRefused ? "1" : ""), program, kChildFilter,
            "--gtest_also_run_disabled_tests"};
        testsupport::SystemctlStandIn systemctl(base_ + "/systemctl");
        if (run.serviceRefused) {
            // The window's side finds systemd, whose unit keeps its default kill mode.
            fs::create_directories(machine + "run/systemd/system");
            systemctl.SetAnswers({"control-group"});
            argv = systemctl.Wrap(argv);
        }
        auto r = platform::RunCommand(argv, 600s);
        EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output << "\n--- run log\n"
                                                 << ReadFileForTest(app_ + "RunLog/vantreo_window.log");
        EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
        if (!run.twice) {
            EXPECT_EQ(ReadFileForTest(run.conf), original);
        }
        EXPECT_EQ(gateway_->Count("certificateRequest"), run.requestsBefore + (run.twice ? 2 : 1));
        auto status = manager->QueryStatus("kestsvc");
        ASSERT_TRUE(status);
        if (run.serviceRefused) {
            // systemd was asked about the unit, and no stop of it followed.
            const std::vector<std::string> calls = systemctl.Calls();
            EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
                return call.starts_with("show ") && call.find("KillMode") != std::string::npos;
            })) << ::testing::PrintToString(calls);
            EXPECT_FALSE(systemctl.StopAsked()) << ::testing::PrintToString(calls);
            return;
        }
        // An undo back to the original stops the service; one back to an
        // earlier deployment of ours keeps it renewing that certificate.
        EXPECT_EQ(status->state, run.twice ? platform::ServiceState::Running : platform::ServiceState::Stopped);
    }
};

TEST_F(VantreoWindowDeploy, Nginx) {
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "deploy, deploy, undo" : "deploy, undo");
        testsupport::NginxServer nginx(base_ + (twice ? "/nginx-twice" : "/nginx"));
        std::string why;
        ASSERT_TRUE(nginx.Start({{"conf/nginx.conf", nginx.Conf(testsupport::kSiteTestBlock)}}, &why)) << why;
        httpPort_ = nginx.HttpPort();
        httpsPort_ = nginx.HttpsPort();
        const int requestsBefore = gateway_->Count("certificateRequest");
        DeployThroughWindow({"opNginx", 3, nginx.Root() + "conf/nginx.conf", "site.test", "plain site\n", httpPort_,
                             httpsPort_, twice, requestsBefore});
        if (!twice) {
            EXPECT_TRUE(ServesPlainSite());
        }
        if (HasFailure()) std::cerr << nginx.Diagnostics();
    }
}

TEST_F(VantreoWindowDeploy, NginxWithTheServiceNotRestarted) {
    testsupport::NginxServer nginx(base_ + "/nginx");
    std::string why;
    ASSERT_TRUE(nginx.Start({{"conf/nginx.conf", nginx.Conf(testsupport::kSiteTestBlock)}}, &why)) << why;
    httpPort_ = nginx.HttpPort();
    httpsPort_ = nginx.HttpsPort();
    ServerRun run{"opNginx", 3, nginx.Root() + "conf/nginx.conf", "site.test", "plain site\n", httpPort_, httpsPort_};
    run.serviceRefused = true;
    DeployThroughWindow(run);
    EXPECT_TRUE(ServesPlainSite());
    if (HasFailure()) std::cerr << nginx.Diagnostics();
}

TEST_F(VantreoWindowDeploy, Apache) {
    testsupport::ApacheServer apache(base_ + "/apache");
    std::string why;
    ASSERT_TRUE(apache.Start({{"conf/httpd.conf", apache.BaseConf() +
                                                      "Listen 127.0.0.1:@HTTP@\nServerName site.test\n"
                                                      "DocumentRoot \"@ROOT@/htdocs\"\n"}},
                             &why))
        << why;
    DeployThroughWindow({"opApache", 1, apache.Root() + "conf/httpd.conf", "site.test", "plain site\n",
                         apache.HttpPort(), apache.HttpsPort()});
    if (HasFailure()) std::cerr << apache.Diagnostics();
}

TEST_F(VantreoWindowDeploy, Tomcat) {
    if (!testsupport::TomcatInstance::Available()) GTEST_SKIP() << "Debian's tomcat10 is not installed";
    testsupport::TomcatInstance tomcat(base_ + "/tomcat");
    std::string why;
    ASSERT_TRUE(tomcat.Start(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Server port=\"@SHUTDOWN@\" shutdown=\"SHUTDOWN\">\n  <Service name=\"Catalina\">\n"
        "    <Connector port=\"@HTTP@\" address=\"127.0.0.1\" protocol=\"HTTP/1.1\" connectionTimeout=\"20000\"/>\n"
        "    <Engine name=\"Catalina\" defaultHost=\"localhost\">\n"
        "      <Host name=\"localhost\" appBase=\"webapps\" autoDeploy=\"false\"/>\n"
        "      <Host name=\"site.test\" appBase=\"webapps\" autoDeploy=\"false\"/>\n"
        "    </Engine>\n  </Service>\n</Server>\n",
        &why))
        << why;
    DeployThroughWindow({"opTomcat", 2, tomcat.Root() + "conf/server.xml", "site.test", "", tomcat.HttpPort(),
                         tomcat.HttpsPort()});
    if (HasFailure()) std::cerr << tomcat.Diagnostics();
}

// Runs only inside the program folder the test above lays out.
TEST(VantreoWindowChild, DISABLED_DeployAndUndo) {
    const std::string conf = Env("E2E_CONF");
    ASSERT_FALSE(conf.empty()) << "run by VantreoWindowDeploy only";
    const std::wstring option = Utf8ToWideLenient(Env("E2E_OPTION"));
    const std::wstring sites = Utf8ToWideLenient(Env("E2E_SITES"));
    const int httpPort = std::atoi(Env("E2E_HTTP").c_str());
    const int httpsPort = std::atoi(Env("E2E_HTTPS").c_str());
    const std::string ca = ReadFileForTest(Env("E2E_CA"));
    const std::string original = ReadFileForTest(conf);
    const std::wstring recordPath = DeploymentRecordPath(Utf8ToWideLenient(Env("VANTREO_ROOT") + "var/lib/kestrane/"));

    testsupport::WindowDriver w;
    ASSERT_TRUE(w.Exposed());
    const GuiWndTexts& t = w.Texts();
    auto text = [&] { return w.Result(); };
    w.Choose(option, httpPort, httpsPort);
    const std::string shotName = "deploy-window-" + Env("E2E_TYPE");
    w.Shot(shotName + "-before.png");
    ASSERT_TRUE(w.Deploy([&] { w.Shot(shotName + "-during.png"); }));
    w.Shot(shotName + "-after.png");

    const std::wstring ports = t.httpPort + std::to_wstring(httpPort) + L" " + t.httpsPort + std::to_wstring(httpsPort);
    // Without the service restarted the deployment stands, the service's
    // failure told after it.
    const bool serviceRefused = !Env("E2E_SERVICE_REFUSED").empty();
    const std::wstring serviceLine =
        serviceRefused ? L"the certificate automatic renewal service could not be started; deploy again before the "
                         L"certificate expires."
                       : t.autoUpdateEnabled;
    EXPECT_EQ(text(), L"\n< " + t.settingInfo + L"\n\n" + ports + L"\n\n< " + t.siteList + L"\n\n" + sites + L"\n\n< " +
                          t.configCert + L"\n\n" + t.applyCertIng + L"\n" + t.applyCertComplete + L"\n" +
                          t.configCertIng + L"\n" + t.configCertComplete + L"\n\n< " + t.result + L"\n\n" +
                          t.succeed + L"\n" + serviceLine)
        << WideToUtf8(text());
    for (const wchar_t* button : {L"btRestoreWeb", L"btOpen", L"btExe"}) {
        EXPECT_TRUE(w.Window().FindControl(button)->IsEnabled()) << WideToUtf8(button);
    }

    // The site answers over HTTPS with a certificate the gateway issued for it.
    testsupport::Fetch f = testsupport::Get("https://site.test:" + std::to_string(httpsPort) + "/", ca);
    EXPECT_EQ(f.code, CURLE_OK) << f.error;
    if (!Env("E2E_BODY").empty()) { EXPECT_EQ(f.body, Env("E2E_BODY")); }
    const std::string presented = testsupport::PresentedCertificate(httpsPort, "site.test");
    ASSERT_FALSE(presented.empty());

    DeploymentRecord record;
    ReadDeploymentRecord(recordPath, record);
    EXPECT_EQ(record.webServerType, std::atoi(Env("E2E_TYPE").c_str()));
    EXPECT_EQ(record.httpPort, httpPort);
    EXPECT_EQ(record.httpsPort, httpsPort);
    EXPECT_EQ(record.sites, SplitTypedSites(sites));
    EXPECT_EQ(record.interval, 60);
    EXPECT_TRUE(testsupport::IsExpiryOf(record.certExpireTime, presented))
        << record.certExpireTime.wYear << "-" << record.certExpireTime.wMonth << "-" << record.certExpireTime.wDay;

    const bool twice = !Env("E2E_TWICE").empty();
    const std::string firstConf = ReadFileForTest(conf);
    if (twice) {
        ASSERT_TRUE(w.Deploy());
        ASSERT_TRUE(w.Succeeded()) << WideToUtf8(text());
        ASSERT_NE(testsupport::PresentedCertificate(httpsPort, "site.test"), presented);
        ASSERT_NE(ReadFileForTest(conf), firstConf);
    }

    ASSERT_TRUE(w.Undo());
    w.Shot(shotName + "-undone.png");
    ReadDeploymentRecord(recordPath, record);
    if (twice) {
        // Back to the first deployment: its certificate is served, and the
        // record names it for renewal.
        EXPECT_EQ(ReadFileForTest(conf), firstConf);
        EXPECT_EQ(testsupport::PresentedCertificate(httpsPort, "site.test"), presented);
        EXPECT_TRUE(testsupport::IsExpiryOf(record.certExpireTime, presented))
            << record.certExpireTime.wYear << "-" << record.certExpireTime.wMonth << "-" << record.certExpireTime.wDay;
        EXPECT_EQ(record.sites, SplitTypedSites(sites));
    } else {
        EXPECT_EQ(ReadFileForTest(conf), original);
        EXPECT_EQ(record.certExpireTime.wYear, 0);  // nothing left to renew
    }
}

}  // namespace
