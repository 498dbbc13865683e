// The renewal service end to end: Vantreo's installation puts Kestrane from a
// program folder into the service folder and registers it with a real runit
// supervisor; the service then renews the certificate of a sandboxed nginx
// through the local test gateway at the end of the (faked) local day, and
// stops promptly while it waits for the end of the day or for a deferred
// issue. The service's clock is moved with libfaketime, for the Kestrane
// process only; everything else runs on real time.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "app/AppConstants.h"
#include "app/ServiceInstall.h"
#include "common/Utf8Conv.h"
#include "platform/AppIdRegistry.h"
#include "platform/ServiceManager.h"
#include "platform/Spawn.h"
#include "support/FreePort.h"
#include "support/RunitSupervisor.h"
#include "support/ServiceClock.h"
#include "support/TestGateway.h"
#include "support/TestGatewaySite.h"
#include "support/NginxSandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;
using testsupport::ReadFileForTest;
using testsupport::WaitUntil;
using testsupport::WriteFileForTest;

constexpr const char* kService = "kestsvc";

// Today's local date moved by `days`, at noon (clear of any DST change).
std::tm LocalDay(int days) {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    t.tm_mday += days;
    t.tm_hour = 12;
    t.tm_min = t.tm_sec = 0;
    t.tm_isdst = -1;
    mktime(&t);
    return t;
}

// The local calendar date of a certificate's notAfter.
std::tm LocalExpiry(const std::string& pem) {
    std::tm local{};
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
    std::tm utc{};
    if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &utc) != 1) return local;
    const std::time_t t = timegm(&utc);
    localtime_r(&t, &local);
    return local;
}

class ServiceRenewal : public testsupport::NginxSandbox {
protected:
    void SetUp() override {
        if (!testsupport::ServiceClockAvailable()) GTEST_SKIP() << "libfaketime is not installed";
        NginxSandbox::SetUp();
        fakeTimeFile_ = temp_.Path() + "/faketime";
        supervisor_ = testsupport::SupervisorWithServiceClock(fakeTimeFile_);
        ASSERT_TRUE(supervisor_->ok()) << supervisor_->error();
        machine_ = supervisor_->root();
        manager_ = platform::OpenServiceManager();

        gateway_ = std::make_unique<testsupport::TestGateway>();
        // Settings.xml lives in a folder the writer does not create.
        fs::create_directories(machine_ + "etc/vantreo");
        WriteFileForTest(machine_ + "etc/vantreo/Settings.xml",
                         "<settings><gatewayUrl>" + gateway_->Url() + "</gatewayUrl></settings>\n");

        // Vantreo's program folder with its copy of the service program.
        program_ = machine_ + "opt/vantreo/";
        fs::create_directories(program_ + "Config/Backup");
        testsupport::CopyFileForTest(std::string(VANTREO_BINARY_DIR) + "/Kestrane", program_ + "Kestrane");
        const std::string data = std::string(VANTREO_SOURCE_DIR) + "/data/Config/";
        for (const char* f : {"Trace.xml", "Backup/Backup.xml", "Kestrane.xml"})
            testsupport::CopyFileForTest(data + f, program_ + "Config/" + f);
        WriteFileForTest(program_ + WideToUtf8(kUserManualPath), "manual\n");
        service_ = WideToUtf8(ServiceDataDir());

        StartNginx("    server { listen @HTTP@; server_name site.test localhost; root html; }\n");
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << "--- service run log\n" << ReadFileForTest(service_ + "RunLog/Kestrane.log");
        if (manager_ && manager_->Exists(kService)) manager_->Delete(kService);
        supervisor_.reset();
        NginxSandbox::TearDown();
    }

    std::string RecordPath() const { return service_ + "Config/Kestrane.xml"; }

    // A record of an nginx deployment whose certificate expires on `expiry`.
    void WriteRecord(const std::tm& expiry) {
        WriteFileForTest(RecordPath(),
                         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n\t<webServer type=\"3\"/>\n"
                         "\t<siteInfo siteHttpPort=\"" + std::to_string(httpPort_) + "\" siteHttpsPort=\"" +
                             std::to_string(httpsPort_) + "\"><site siteAddr=\"site.test\"/></siteInfo>\n"
                         "\t<certExpireTime year=\"" + std::to_string(expiry.tm_year + 1900) + "\" month=\"" +
                             std::to_string(expiry.tm_mon + 1) + "\" day=\"" + std::to_string(expiry.tm_mday) +
                             "\"/>\n\t<update interval=\"1\"/>\n\t<certType type=\"1\"/>\n</config>\n");
    }

    void SetServiceClock(int hh, int mm, int ss) { testsupport::SetServiceClock(fakeTimeFile_, hh, mm, ss); }

    std::string Log() const { return ReadFileForTest(service_ + "RunLog/Kestrane.log"); }

    bool InState(ServiceState state) {
        auto status = manager_->QueryStatus(kService);
        return status && status->state == state && (state != ServiceState::Running || status->pid > 0);
    }

    // Restarts the service so that it reads the record afresh, its clock set
    // to hh:mm:ss of today at the start.
    void Restart(int hh, int mm, int ss) {
        ASSERT_EQ(manager_->Stop(kService, 30s), 0);
        SetServiceClock(hh, mm, ss);
        logMark_ = Log().size();
        ASSERT_EQ(manager_->Start(kService), 0);
        ASSERT_TRUE(WaitUntil([&] { return InState(ServiceState::Running); }, 15s));
    }

    std::string LogSinceRestart() const { return Log().substr(std::min(logMark_, Log().size())); }

    // A stop request ends the service by itself, promptly and normally.
    void ExpectPromptStop(const char* when) {
        ASSERT_EQ(manager_->RequestStop(kService), 0);
        EXPECT_TRUE(WaitUntil([&] { return InState(ServiceState::Stopped); }, 30s)) << when;
        EXPECT_NE(LogSinceRestart().find("exit process: Kestrane"), std::string::npos) << when;
        EXPECT_EQ(LogSinceRestart().find("succeed ^_^"), std::string::npos) << when;
    }

    std::unique_ptr<RunitSupervisor> supervisor_;
    std::unique_ptr<platform::ServiceManager> manager_;
    std::unique_ptr<testsupport::TestGateway> gateway_;
    std::string machine_, program_, service_, fakeTimeFile_;
    std::size_t logMark_ = 0;
};

TEST_F(ServiceRenewal, InstalledServiceRenewsAtTheEndOfTheDayAndStopsPromptly) {
    if (HasFatalFailure() || IsSkipped()) return;
    SetServiceClock(12, 0, 0);
    InstallServiceComponent(Utf8ToWide(program_), Utf8ToWide(service_));

    // Installed: program, state files and shipped record copied, registered
    // as a service and started.
    EXPECT_EQ(ReadFileForTest(service_ + "Kestrane"), ReadFileForTest(program_ + "Kestrane"));
    EXPECT_EQ(ReadFileForTest(RecordPath()), ReadFileForTest(program_ + "Config/Kestrane.xml"));
    EXPECT_EQ(ReadFileForTest(service_ + WideToUtf8(kUserManualPath)), "manual\n");
    EXPECT_EQ(platform::AppIdRegistry::ReadValue("{DCDD5FD2-59AC-4E7C-B3BE-51D8BA1204A6}", "LocalService").value_or(""),
              kService);
    ASSERT_TRUE(WaitUntil([&] { return InState(ServiceState::Running); }, 15s));
    // By hand, a program registered as a service does nothing.
    auto byHand = platform::RunCommand({service_ + "Kestrane"}, 20s);
    EXPECT_TRUE(byHand.exited && byHand.exitCode != 0) << byHand.output;

    // Due in 20 days, the service clock twenty seconds before the end of the day.
    WriteRecord(LocalDay(20));
    Restart(23, 59, 40);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return !gateway_->Issued().empty() && Log().find("succeed ^_^") != std::string::npos; },
                          180s))
        << "no renewal";
    const std::string issued = gateway_->Issued().back();
    EXPECT_EQ(testsupport::Der(testsupport::PresentedCertificate(httpsPort_, "site.test")),
              testsupport::Der(issued));
    const std::tm e = LocalExpiry(issued);
    const std::string record = ReadFileForTest(RecordPath());
    EXPECT_NE(record.find("year=\"" + std::to_string(e.tm_year + 1900) + "\" month=\"" + std::to_string(e.tm_mon + 1) +
                          "\" day=\"" + std::to_string(e.tm_mday) + "\""),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("<update interval=\"1\"/>"), std::string::npos);
    // The sites come from nginx as it runs now; its local name is left out.
    EXPECT_NE(LogSinceRestart().find("[Info] site.test\n"), std::string::npos);
    EXPECT_EQ(LogSinceRestart().find("[Info] localhost\n"), std::string::npos);

    // Stop while it waits for the end of the day.
    WriteRecord(LocalDay(20));
    Restart(8, 0, 0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return LogSinceRestart().find("wait 57") != std::string::npos; }, 30s));
    ExpectPromptStop("during the end-of-day wait");

    // Stop while the gateway defers the issue and the service polls it.
    gateway_->SetDefer(1000);
    const int requests = gateway_->Count("certificateRequest");
    WriteRecord(LocalDay(20));
    SetServiceClock(23, 59, 40);
    logMark_ = Log().size();
    ASSERT_EQ(manager_->Start(kService), 0);
    ASSERT_TRUE(gateway_->WaitFor("certificateRequest", requests + 1, 120s)) << "no deferred request";
    ASSERT_TRUE(gateway_->WaitFor("statusRequest", 1, 60s)) << "no poll";
    ExpectPromptStop("during a deferred poll");

    // A new installation keeps the service's request state under way.
    const std::string trace = ReadFileForTest(service_ + "Config/Trace.xml");
    ASSERT_NE(trace.find("requestDeferCert"), std::string::npos) << trace;
    InstallServiceComponent(Utf8ToWide(program_), Utf8ToWide(service_));
    EXPECT_EQ(ReadFileForTest(service_ + "Config/Trace.xml"), trace);
    EXPECT_TRUE(WaitUntil([&] { return InState(ServiceState::Running); }, 15s));
}

}  // namespace
