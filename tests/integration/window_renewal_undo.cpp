// A deployment through the main window, a renewal by the installed renewal
// service, then "Undo Deployment" in the same window: whatever the undo puts
// back, the deployment record names the certificate then served (or nothing
// to renew when the configuration from before any deployment of ours is
// back), and the service runs exactly when a certificate of ours is served.
//
// Real nginx, the local test gateway issuing short-lived certificates (so
// the deployed one is soon due), the real Kestrane installed from the
// window's program folder under a real runit supervisor. The service's clock
// alone is moved with libfaketime to just before the end of the local day,
// when a due certificate is renewed. The window runs in a copy of this
// program in a program folder of its own, as the disabled test below.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "app/AppConstants.h"
#include "app/ServiceInstall.h"
#include "common/Utf8Conv.h"
#include "deploy/DeploymentRecord.h"
#include "platform/ServiceManager.h"
#include "support/DeploySandbox.h"
#include "support/NginxServer.h"
#include "support/RunitSupervisor.h"
#include "support/ServiceClock.h"
#include "support/WindowDriver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;
using testsupport::ReadFileForTest;
using testsupport::WaitUntil;
using testsupport::WriteFileForTest;

constexpr const char* kService = "kestsvc";
constexpr const char* kChildFilter = "--gtest_filter=WindowRenewalUndoChild.DISABLED_DeployRenewUndo";

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string ServiceFolder() { return WideToUtf8(ServiceDataDir()); }
std::string ServiceLog() { return ReadFileForTest(ServiceFolder() + "RunLog/Kestrane.log"); }

class WindowRenewalUndo : public testsupport::DeployWithGateway {
protected:
    // `lifetimes`: days of the certificates the window's deployments get;
    // the renewal's gets the gateway's usual 90.
    void Run(bool twice, std::vector<long> lifetimes) {
        if (!testsupport::ServiceClockAvailable()) GTEST_SKIP() << "libfaketime is not installed";
        // The window's side sets the service's clock before it restarts it.
        const std::string fakeTime = base_ + "/faketime";
        const std::unique_ptr<RunitSupervisor> supervisor = testsupport::SupervisorWithServiceClock(fakeTime);
        ASSERT_TRUE(supervisor->ok()) << supervisor->error();
        const std::string machine = supervisor->root();
        fs::create_directories(machine + "etc/vantreo");
        WriteFileForTest(machine + "etc/vantreo/Settings.xml",
                         "<settings><gatewayUrl>" + gateway_->Url() + "</gatewayUrl></settings>\n");
        WriteFileForTest(base_ + "/ca.pem", gateway_->RootPem());

        // The window's program folder carries the service program, and the
        // installation puts it into the service folder and starts it.
        testsupport::CopyFileForTest(std::string(VANTREO_BINARY_DIR) + "/Kestrane", app_ + "Kestrane");
        testsupport::CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Kestrane.xml",
                                     app_ + "Config/Kestrane.xml");
        InstallServiceComponent(Utf8ToWide(app_), ServiceDataDir());
        auto manager = platform::OpenServiceManager();
        ASSERT_TRUE(WaitUntil(
            [&] {
                auto s = manager->QueryStatus(kService);
                return s && s->state == ServiceState::Running;
            },
            15s));

        testsupport::NginxServer nginx(base_ + "/nginx");
        std::string why;
        ASSERT_TRUE(nginx.Start({{"conf/nginx.conf", nginx.Conf(testsupport::kSiteTestBlock)}}, &why)) << why;
        httpPort_ = nginx.HttpPort();
        httpsPort_ = nginx.HttpsPort();
        const std::size_t deployments = lifetimes.size();
        gateway_->SetLifetimes(std::move(lifetimes));

        const std::string program = app_ + "window_renewal_undo";
        fs::copy_file("/proc/self/exe", program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms::owner_all);
        auto r = platform::RunCommand(
            {"/usr/bin/env", "VANTREO_ROOT=" + machine, "QT_QPA_PLATFORM=offscreen",
             "E2E_CONF=" + nginx.Root() + "conf/nginx.conf", "E2E_HTTP=" + std::to_string(httpPort_),
             "E2E_HTTPS=" + std::to_string(httpsPort_), "E2E_CA=" + base_ + "/ca.pem", "E2E_FAKETIME=" + fakeTime,
             std::string("E2E_TWICE=") + (twice ? "1" : ""), program, kChildFilter, "--gtest_also_run_disabled_tests"},
            900s);
        EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output;
        EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
        // The window's deployments and one renewal, nothing more.
        EXPECT_EQ(gateway_->Issued().size(), deployments + 1);
        if (HasFailure()) {
            std::cerr << "--- window run log\n"
                      << ReadFileForTest(app_ + "RunLog/window_renewal_undo.log") << "\n--- service run log\n"
                      << ServiceLog() << "\n--- service Backup.xml\n"
                      << ReadFileForTest(ServiceFolder() + "Config/Backup/Backup.xml") << nginx.Diagnostics();
        }
        if (manager->Exists(kService)) manager->Delete(kService);
    }
};

TEST_F(WindowRenewalUndo, DeployRenewUndoGoesBackToBeforeAnyDeployment) { Run(false, {20}); }

TEST_F(WindowRenewalUndo, DeployDeployRenewUndoGoesBackToTheFirstDeployment) { Run(true, {25, 20}); }

// Runs only inside the program folder the tests above lay out.
TEST(WindowRenewalUndoChild, DISABLED_DeployRenewUndo) {
    const std::string conf = Env("E2E_CONF");
    ASSERT_FALSE(conf.empty()) << "run by WindowRenewalUndo only";
    const int httpPort = std::atoi(Env("E2E_HTTP").c_str());
    const int httpsPort = std::atoi(Env("E2E_HTTPS").c_str());
    const bool twice = !Env("E2E_TWICE").empty();
    const std::string ca = ReadFileForTest(Env("E2E_CA"));
    const std::wstring recordPath = DeploymentRecordPath(ServiceDataDir());
    auto presented = [&] { return testsupport::PresentedCertificate(httpsPort, "site.test"); };
    auto record = [&] {
        DeploymentRecord r;
        ReadDeploymentRecord(recordPath, r);
        return r;
    };
    auto expiryText = [](const DeploymentRecord& r) {
        return std::to_string(r.certExpireTime.wYear) + "-" + std::to_string(r.certExpireTime.wMonth) + "-" +
               std::to_string(r.certExpireTime.wDay);
    };

    testsupport::WindowDriver w;
    ASSERT_TRUE(w.Exposed());
    w.Choose(L"opNginx", httpPort, httpsPort);
    const std::string original = ReadFileForTest(conf);
    ASSERT_TRUE(w.Deploy());
    ASSERT_TRUE(w.Succeeded()) << WideToUtf8(w.Result());
    const std::string first = presented();
    const std::string firstConf = ReadFileForTest(conf);
    ASSERT_FALSE(first.empty());
    if (twice) {
        ASSERT_TRUE(w.Deploy());
        ASSERT_TRUE(w.Succeeded()) << WideToUtf8(w.Result());
    }
    const std::string deployed = presented();
    const std::string deployedConf = ReadFileForTest(conf);
    ASSERT_TRUE(testsupport::IsExpiryOf(record().certExpireTime, deployed)) << expiryText(record());

    // The deployed certificate is due within 30 days: the service, its clock
    // twenty seconds before the end of the day, renews it.
    const std::string windowBackup =
        fs::read_symlink("/proc/self/exe").parent_path().string() + "/Config/Backup/Backup.xml";
    const std::string windowUndo = ReadFileForTest(windowBackup);
    auto manager = platform::OpenServiceManager();
    ASSERT_EQ(manager->Stop(kService, 30s), 0);
    testsupport::SetServiceClock(Env("E2E_FAKETIME"), 23, 59, 40);
    const std::size_t logMark = ServiceLog().size();
    ASSERT_EQ(manager->Start(kService), 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string log = ServiceLog();
            return log.find("succeed ^_^", std::min(logMark, log.size())) != std::string::npos;
        },
        240s))
        << "no renewal";
    const std::string renewed = presented();
    ASSERT_FALSE(renewed.empty());
    ASSERT_NE(testsupport::Der(renewed), testsupport::Der(deployed));
    ASSERT_NE(ReadFileForTest(conf), deployedConf);
    ASSERT_TRUE(testsupport::IsExpiryOf(record().certExpireTime, renewed)) << expiryText(record());
    // The service keeps its backup apart: the window's undo still goes back
    // past the renewal, to what was there before the window's last deployment.
    EXPECT_EQ(ReadFileForTest(windowBackup), windowUndo);
    EXPECT_NE(ReadFileForTest(ServiceFolder() + "Config/Backup/Backup.xml").find("srcFilePath=\"" + conf + "\""),
              std::string::npos);

    ASSERT_TRUE(w.Undo());
    w.Shot(std::string("renewal-undone-") + (twice ? "twice" : "once") + ".png");
    const DeploymentRecord after = record();
    const auto status = manager->QueryStatus(kService);
    ASSERT_TRUE(status);
    if (twice) {
        // The first deployment is back: its certificate is served, the
        // record names it and the service keeps renewing it.
        EXPECT_EQ(ReadFileForTest(conf), firstConf);
        EXPECT_EQ(testsupport::Der(presented()), testsupport::Der(first));
        EXPECT_TRUE(testsupport::IsExpiryOf(after.certExpireTime, first)) << expiryText(after);
        EXPECT_EQ(after.webServerType, 3);
        EXPECT_EQ(after.httpPort, httpPort);
        EXPECT_EQ(after.httpsPort, httpsPort);
        EXPECT_EQ(status->state, ServiceState::Running);
    } else {
        // The configuration from before any deployment: nothing of ours is
        // served, nothing is left to renew, the service is stopped.
        EXPECT_EQ(ReadFileForTest(conf), original);
        EXPECT_TRUE(presented().empty());
        testsupport::Fetch f = testsupport::Get("http://site.test:" + std::to_string(httpPort) + "/", ca);
        EXPECT_EQ(f.status, 200) << f.error;
        EXPECT_EQ(after.certExpireTime.wYear, 0) << expiryText(after);
        EXPECT_EQ(after.certExpireTime.wMonth, 0);
        EXPECT_EQ(after.certExpireTime.wDay, 0);
        EXPECT_EQ(status->state, ServiceState::Stopped);
    }
}

}  // namespace
