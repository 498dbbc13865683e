// Certificate acquisition end to end: the configurator's request cycle
// against the local test gateway, with a real nginx serving the verification
// file, in a private copy of the test program (its Config/ is the test's own).
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cert/Pemvex.h"
#include "common/ExceptionEx.h"
#include "common/Utf8Conv.h"
#include "deploy/KeltoBase.h"
#include "deploy/PrivateProgramDir.h"
#include "support/TestGateway.h"
#include "support/TestGatewaySite.h"
#include "support/KeltoTestAccess.h"

namespace fs = std::filesystem;

namespace {

// Selects the one test site and gets the certificate; the server steps do
// nothing.
class AcquireKelto : public KeltoBase {
public:
    AcquireKelto(const std::string& gatewayUrl, const std::string& root, const std::string& siteDir, int port) {
        gatewayUrl_ = Utf8ToWide(gatewayUrl);
        StateOf(*this).webRoot = Utf8ToWide(root + "/");
        StateOf(*this).detectedSites.push_back({L"site.test", Utf8ToWide(siteDir + "/"), port, false, L""});
        StateOf(*this).mainSite = StateOf(*this).detectedSites.front();
        StateOf(*this).httpPort = port;
    }
    void GetWebServiceInfo() override {}
    // No server here is given the certificate to present.
    void VerifyServedNames() override {}
    void GetCertificate() override {
        StateOf(*this).gatewayUrl = gatewayUrl_;
        KeltoTestAccess::ConstructSelSiteInfo(*this);
        KeltoTestAccess::SetWebInfo(*this, {L"nginx", L"0.0.0.0"});
        KeltoBase::GetCertificate();
    }

    std::string Cert() const { return StateOf(*this).certPem; }
    const std::string& Key() const { return StateOf(*this).keyPem; }
    SYSTEMTIME NotAfter() { return GetCertExpireTime(); }
    int Step() {
        int s = 0;
        GetTaskStep(s);
        return s;
    }

private:
    std::wstring gatewayUrl_;
};

bool KeyFitsCert(const std::string& certPem, const std::string& keyPem) {
    Pemvex pemvex;
    X509Ptr cert = pemvex.LoadCert(certPem);
    EvpPkeyPtr key = pemvex.LoadKey(keyPem, "");
    return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

std::string CsrCommonName(const std::string& csrPem) {
    BioPtr bio(BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size())));
    std::unique_ptr<X509_REQ, OpenSslFree<X509_REQ_free>> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (!req) return {};
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn);
    return cn;
}

class DeployAcquire : public ::testing::Test {
protected:
    // False in the original process, whose private copy ran the test.
    bool Enter() {
        if (!std::getenv("VANTREO_IN_TESTNS")) {
            ADD_FAILURE() << "needs the test namespace (scripts/testns)";
            return false;
        }
        program_ = RunInPrivateProgramDir();
        if (program_.empty()) return false;
        fs::create_directories(program_ + "Config/Key");
        testsupport::CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Trace.xml",
                                     program_ + "Config/Trace.xml");
        root_ = temp_.Path() + "/web";
        site_ = root_ + "/html";
        fs::create_directories(root_ + "/conf");
        fs::create_directories(site_);
        web_ = std::make_unique<testsupport::TestGatewaySite>(site_);
        gateway_ = std::make_unique<testsupport::TestGateway>();
        return true;
    }
    std::unique_ptr<AcquireKelto> NewKelto() {
        return std::make_unique<AcquireKelto>(gateway_->Url(), root_, site_, web_->Port());
    }
    // Runs the deployment on a worker while this thread watches the codes.
    std::string Deploy(AcquireKelto& k, std::vector<int>& codes,
                       const std::function<void()>& whileRunning = nullptr) {
        std::string error;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            try {
                k.BindCertToSite({L"site.test"}, 1);
            } catch (const std::exception& e) {
                error = e.what();
            }
            done = true;
        });
        if (whileRunning) whileRunning();
        while (!done) {
            const int c = k.Step();
            if (codes.empty() || codes.back() != c) codes.push_back(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        worker.join();
        const int c = k.Step();
        if (codes.empty() || codes.back() != c) codes.push_back(c);
        return error;
    }

    std::string program_, root_, site_;
    testsupport::GatewayTempDir temp_;
    std::unique_ptr<testsupport::TestGatewaySite> web_;
    std::unique_ptr<testsupport::TestGateway> gateway_;
};

TEST_F(DeployAcquire, DeferredTwiceThenIssued) {
    if (!Enter()) return;
    gateway_->SetDefer(2);
    auto k = NewKelto();
    std::vector<int> codes;
    EXPECT_EQ(Deploy(*k, codes), "") << "nginx: " << web_->ErrorLog();

    // The issue was deferred at the request and at the first status request;
    // the second status request brought the certificate.
    EXPECT_EQ(gateway_->Count("certificateRequest"), 1);
    EXPECT_EQ(gateway_->Count("statusRequest"), 2);
    EXPECT_NE(std::find(codes.begin(), codes.end(), 2), codes.end());
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
    EXPECT_EQ(codes.back(), 5);

    ASSERT_FALSE(k->Cert().empty());
    EXPECT_TRUE(KeyFitsCert(k->Cert(), k->Key()));
    EXPECT_EQ(k->Key().find("ENCRYPTED"), std::string::npos) << "an empty pass phrase leaves the key in clear";
    EXPECT_GT(k->NotAfter().wYear, 2000);
    // What the gateway client received stays in the program's own folder;
    // the server's tree gets only what its configurator writes.
    EXPECT_TRUE(fs::exists(program_ + "Config/Cert/site.test.crt"));
    EXPECT_TRUE(fs::exists(program_ + "Config/Cert/site.test.chain.crt"));
    EXPECT_FALSE(fs::exists(root_ + "/conf/sslcert/site.test.chain.crt"));
    EXPECT_EQ(CsrCommonName(testsupport::ReadFileForTest(program_ + "Config/Key/csr.txt")), "site.test");
}

// A status request told that the client key is gone starts the whole cycle
// again: a new challenge and authorization, a new key pair and request.
TEST_F(DeployAcquire, DroppedClientKeyStartsANewRequestCycle) {
    if (!Enter()) return;
    gateway_->SetDefer(1);
    testsupport::GatewayFault dropped;
    dropped.on = "statusRequest";
    dropped.type = "Error";  // the letter case that reaches the client's key check
    dropped.code = "publicKeyIllegal";
    dropped.times = 1;
    gateway_->AddFault(dropped);
    auto k = NewKelto();
    std::vector<int> codes;
    EXPECT_EQ(Deploy(*k, codes), "");
    EXPECT_EQ(gateway_->Count("challengeRequest"), 2);
    EXPECT_EQ(gateway_->Count("certificateRequest"), 2);
    EXPECT_EQ(gateway_->Count("statusRequest"), 2);
    ASSERT_FALSE(k->Cert().empty());
    EXPECT_TRUE(KeyFitsCert(k->Cert(), k->Key()));
}

// The restarts are bounded: a gateway that drops the key every time ends
// the deployment with its text.
TEST_F(DeployAcquire, RestartsAreBounded) {
    if (!Enter()) return;
    gateway_->SetDefer(1);
    testsupport::GatewayFault dropped;
    dropped.on = "statusRequest";
    dropped.type = "Error";
    dropped.code = "publicKeyIllegal";
    gateway_->AddFault(dropped);
    auto k = NewKelto();
    std::vector<int> codes;
    EXPECT_EQ(Deploy(*k, codes), "The client public key not exist/exceed time limit");
    EXPECT_EQ(gateway_->Count("certificateRequest"), KeltoBase::kMaxRequestRestarts + 1);
    EXPECT_EQ(codes.back(), 1);
}

// A stop ends the wait between status requests at once; the next run
// resumes the deferred issue with the stored request and its key, and ends
// with a certificate for the key it installs.
TEST_F(DeployAcquire, StoppedWhileDeferredAndRunAgain) {
    if (!Enter()) return;
    // Deferred at the request and at the first status request.
    gateway_->SetDefer(2);
    {
        auto first = NewKelto();
        std::vector<int> codes;
        const std::string error = Deploy(*first, codes, [&] {
            ASSERT_TRUE(gateway_->WaitFor("statusRequest", 1, std::chrono::seconds(30)));
            first->RequestStop();
        });
        EXPECT_EQ(error, "task stopped");
        EXPECT_EQ(codes.back(), 2);
        // The issue is still deferred: the gateway may look at the file yet.
        EXPECT_TRUE(fs::exists(site_ + "/auth/auth.txt"));
    }
    gateway_->SetDefer(0);
    gateway_->ClearExchanges();
    auto second = NewKelto();
    std::vector<int> codes;
    EXPECT_EQ(Deploy(*second, codes), "");
    EXPECT_EQ(gateway_->Count("certificateRequest"), 0) << "the deferred request is resumed, not made again";
    EXPECT_FALSE(fs::exists(site_ + "/auth")) << "the run that ended the issue left the verification file";
    EXPECT_GE(gateway_->Count("statusRequest"), 1);
    ASSERT_FALSE(second->Cert().empty());
    EXPECT_TRUE(KeyFitsCert(second->Cert(), second->Key()));
    const auto mode = fs::status(program_ + "Config/Key/csrkey.txt").permissions();
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    EXPECT_NE(testsupport::ReadFileForTest(program_ + "Config/Key/csrkey.txt").find("ENCRYPTED"), std::string::npos);
}

}  // namespace
