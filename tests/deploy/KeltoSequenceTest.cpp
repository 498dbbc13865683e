// The deployment sequence, driven through a configurator whose server steps
// only record that they ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/Utf8Conv.h"
#include "deploy/KeltoBase.h"
#include "platform/NamedLock.h"
#include "support/FreePort.h"
#include "support/TempRoot.h"
#include "deploy/KeltoFactory.h"
#include "deploy/nginx/KeltoNginx.h"
#include "deploy/apache/KeltoApache.h"
#include "deploy/tomcat/KeltoTomcat.h"
#include "deploy/iis/KeltoIIS.h"
#include "support/KeltoTestAccess.h"

namespace {

class StepKelto : public KeltoBase {
public:
    // The stand-in server listens on its HTTP port: a deployment needs one.
    explicit StepKelto(std::string failIn = {}, bool* destroyed = nullptr)
        : failIn_(std::move(failIn)), destroyed_(destroyed) {
        StateOf(*this).httpPort = server_.Port();
    }
    ~StepKelto() override {
        if (destroyed_) *destroyed_ = true;
    }

    std::vector<std::string> ran;
    // Called at the start of every step with the step's name.
    std::function<void(const std::string&)> onStep;

    void GetWebServiceInfo() override { Step("GetWebServiceInfo"); }
    void GetCertificate() override {
        Step("GetCertificate");
        // The gateway deferring the issue once.
        KeltoTestAccess::SetTaskStep(*this, 2);
        if (onStep) onStep("deferred");
    }
    void BackupWeb() override { Step("BackupWeb"); }
    void ConfigCert() override { Step("ConfigCert"); }
    void StopWebService() override { Step("StopWebService"); }
    void StartWebService() override { Step("StartWebService"); }

    int Code() {
        int c = -1;
        GetTaskStep(c);
        return c;
    }
    const std::wstring& CertName() const { return StateOf(*this).certName; }
    const std::wstring& Gateway() const { return StateOf(*this).gatewayUrl; }
    const SiteAddrList& Requested() const { return StateOf(*this).requestedDomains; }
    int CertType() const { return StateOf(*this).certType; }
    bool Wait(int ms) { return KeltoTestAccess::WaitUnlessStopped(*this, ms); }

private:
    void Step(const std::string& name) {
        ran.push_back(name);
        if (onStep) onStep(name);
        if (name == failIn_) ThrowEx(L"failed in %s", name);
    }
    std::string failIn_;
    bool* destroyed_;
    testsupport::HeldPort server_;
};

std::string Deploy(StepKelto& k, const SiteAddrList& domains) {
    try {
        k.BindCertToSite(domains, 2);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Another deployment on this machine holds the lock past the wait the
// setting allows: nothing of this one runs and it says why.
TEST(KeltoSequence, BusyMachineFailsClearlyBeforeAnything) {
    TempRoot root;
    root.Write("etc/vantreo/Settings.xml", "<settings><deployLockWaitSeconds>1</deployLockWaitSeconds></settings>");
    std::unique_ptr<platform::NamedLock> other = platform::NamedLock::TryAcquire(KeltoBase::kDeploymentLockName);
    ASSERT_TRUE(other);
    StepKelto k;
    k.UseSettings(DeploymentSettings::Read());
    EXPECT_EQ(Deploy(k, {L"site.test"}), WideToUtf8(KeltoBase::kTextDeploymentBusy));
    EXPECT_TRUE(k.ran.empty());
    EXPECT_EQ(k.Code(), 0);
    other.reset();
    EXPECT_EQ(Deploy(k, {L"site.test"}), "");
}

// The deployment waits for the lock as long as the settings it was given
// say, whatever Settings.xml says by then: the other deployment's lock is
// let go while this one waits, which it does only under the given wait.
TEST(KeltoSequence, RunsWithTheSettingsItWasGivenNotTheFileAsItIsNow) {
    TempRoot root;
    root.Write("etc/vantreo/Settings.xml", "<settings><gatewayUrl>https://given.test:9443/</gatewayUrl>"
                                           "<deployLockWaitSeconds>60</deployLockWaitSeconds></settings>");
    StepKelto k;
    k.UseSettings(DeploymentSettings::Read());
    root.Write("etc/vantreo/Settings.xml", "<settings><gatewayUrl>https://later.test:9443/</gatewayUrl>"
                                           "<deployLockWaitSeconds>0</deployLockWaitSeconds></settings>");
    std::unique_ptr<platform::NamedLock> other = platform::NamedLock::TryAcquire(KeltoBase::kDeploymentLockName);
    ASSERT_TRUE(other);
    std::thread release([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.reset();
    });
    const std::string result = Deploy(k, {L"site.test"});
    release.join();
    EXPECT_EQ(result, "");
    EXPECT_EQ(k.RunSettings().gatewayUrl, L"https://given.test:9443/");
    EXPECT_EQ(k.Gateway(), L"https://given.test:9443/");
}

TEST(KeltoSequence, EmptyDomainListFailsBeforeAnything) {
    TempRoot root;  // keeps the deployment lock off the machine's root
    StepKelto k;
    EXPECT_EQ(Deploy(k, {}), "undefined");
    EXPECT_TRUE(k.ran.empty());
    EXPECT_EQ(k.Code(), 0);
}

TEST(KeltoSequence, SuccessRunsEveryStepInOrder) {
    TempRoot root;  // keeps the deployment lock off the machine's root
    StepKelto k;
    EXPECT_EQ(Deploy(k, {L"site.test"}), "");
    EXPECT_EQ(k.ran, (std::vector<std::string>{"GetCertificate", "BackupWeb", "ConfigCert", "StopWebService",
                                               "StartWebService"}));
    EXPECT_EQ(k.Code(), 5);
    EXPECT_EQ(k.CertType(), 2);
}

struct FailCase {
    const char* failIn;
    int code;
    std::vector<std::string> ran;
};

class KeltoSequenceFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(KeltoSequenceFailure, StopsAtTheFailingStepAndKeepsItsCode) {
    TempRoot root;  // keeps the deployment lock off the machine's root
    const FailCase& c = GetParam();
    StepKelto k(c.failIn);
    // A failed stop or start goes on to say what became of the old configuration.
    EXPECT_EQ(Deploy(k, {L"site.test"}).rfind(std::string("failed in ") + c.failIn, 0), 0u);
    EXPECT_EQ(k.ran, c.ran);
    EXPECT_EQ(k.Code(), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, KeltoSequenceFailure,
    ::testing::Values(FailCase{"GetCertificate", 1, {"GetCertificate"}},
                      FailCase{"BackupWeb", 3, {"GetCertificate", "BackupWeb"}},
                      FailCase{"ConfigCert", 4, {"GetCertificate", "BackupWeb", "ConfigCert"}},
                      // A server that does not stop is not started again.
                      FailCase{"StopWebService", 5, {"GetCertificate", "BackupWeb", "ConfigCert", "StopWebService"}},
                      FailCase{"StartWebService",
                               5,
                               {"GetCertificate", "BackupWeb", "ConfigCert", "StopWebService", "StartWebService"}}),
    [](const auto& info) { return std::string(info.param.failIn); });

// Another thread reads the code while the sequence runs; each step waits
// until the reader has seen the code it set, so every code is observed.
TEST(KeltoSequence, ReaderThreadSeesEveryCodeNeverGoingDown) {
    TempRoot root;  // keeps the deployment lock off the machine's root
    StepKelto k;
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> seen;
    std::atomic<bool> done{false};

    std::thread reader([&] {
        while (!done.load()) {
            int c = 0;
            k.GetTaskStep(c);
            {
                std::lock_guard<std::mutex> lock(m);
                if (seen.empty() || seen.back() != c) seen.push_back(c);
            }
            cv.notify_all();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto waitSeen = [&](int code) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(10),
                    [&] { return std::find(seen.begin(), seen.end(), code) != seen.end(); });
    };
    k.onStep = [&](const std::string& name) {
        if (name == "GetCertificate") waitSeen(1);
        if (name == "deferred") waitSeen(2);
        if (name == "BackupWeb") waitSeen(3);
        if (name == "ConfigCert") waitSeen(4);
        if (name == "StopWebService") waitSeen(5);
    };
    waitSeen(0);
    EXPECT_EQ(Deploy(k, {L"site.test"}), "");
    waitSeen(5);
    done.store(true);
    reader.join();

    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(KeltoSequence, CertificateNameComesFromOneValidHostName) {
    TempRoot root;  // keeps the deployment lock off the machine's root
    struct Case {
        SiteAddrList domains;
        std::wstring certName;
    };
    const Case cases[] = {
        {{L"site.test"}, L"site.test"},
        {{L" Site.TEST "}, L"site.test"},
        {{L"a.test", L"b.test"}, L"NorvaneSSLCertificate"},
        // The same name twice is one name.
        {{L"a.test", L" A.test"}, L"a.test"},
        {{L"   "}, L"NorvaneSSLCertificate"},
        // Would name files outside the certificate folder.
        {{L"../../etc/x"}, L"NorvaneSSLCertificate"},
        {{L"a.test;b"}, L"NorvaneSSLCertificate"},
    };
    for (const Case& c : cases) {
        StepKelto k;
        EXPECT_EQ(Deploy(k, c.domains), "");
        EXPECT_EQ(k.CertName(), c.certName) << WideToUtf8(c.domains.front());
    }
}

TEST(KeltoSequence, ExpiryIsZeroBeforeAnyCertificate) {
    StepKelto k;
    SYSTEMTIME t = k.GetCertExpireTime();
    SYSTEMTIME zero{};
    EXPECT_EQ(std::memcmp(&t, &zero, sizeof t), 0);
}

TEST(KeltoSequence, InitializeStoresPortsAndRunsDiscovery) {
    StepKelto k;
    k.Initialize(L"https://gateway.test:8443/api", 8080, 8443);
    EXPECT_EQ(k.ran, std::vector<std::string>{"GetWebServiceInfo"});

    StepKelto failing("GetWebServiceInfo");
    EXPECT_THROW(failing.Initialize(L"x", 1, 2), ExceptionEx);
}

TEST(KeltoSequence, DestroyedThroughTheInterface) {
    bool destroyed = false;
    std::unique_ptr<KeltoBase> k = std::make_unique<StepKelto>("", &destroyed);
    k.reset();
    EXPECT_TRUE(destroyed);
}

TEST(KeltoSequence, StopWakesAWaitAtOnce) {
    StepKelto k;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = k.Wait(600000) ? 1 : 0; });
    k.RequestStop();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    // A stop asked before the wait ends it too.
    EXPECT_FALSE(k.Wait(600000));
}

// What the factory makes of every type: a configurator, or a clear error that
// names the type. A configurator that arrives changes its row here.
TEST(KeltoFactory, EveryTypeHasOneOutcome) {
    struct {
        int type;
        const char* error;  // nullptr: a configurator is made
    } cases[] = {
        {kWebServerIIS, nullptr},
        {kWebServerApache, nullptr},
        {kWebServerTomcat, nullptr},
        {kWebServerNginx, nullptr},
        {4, "unknown web server type 4"},
        {-1, "unknown web server type -1"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<KeltoBase> made;
        std::string error;
        try {
            made = CreateKelto(c.type, DeploymentSettings{});
        } catch (const ExceptionEx& e) {
            error = e.what();
        }
        if (c.error) {
            EXPECT_EQ(made, nullptr) << c.type;
            EXPECT_EQ(error, c.error) << c.type;
        } else {
            EXPECT_EQ(error, "") << c.type;
            const bool right = c.type == kWebServerIIS      ? dynamic_cast<KeltoIIS*>(made.get()) != nullptr
                               : c.type == kWebServerTomcat ? dynamic_cast<KeltoTomcat*>(made.get()) != nullptr
                               : c.type == kWebServerApache ? dynamic_cast<KeltoApache*>(made.get()) != nullptr
                                                            : dynamic_cast<KeltoNginx*>(made.get()) != nullptr;
            EXPECT_TRUE(right) << c.type;
        }
    }
}

}  // namespace
