// The IIS stand-in run as IIS's service: it serves the started sites of the
// configuration store and presents, per IP and port, the certificate the SSL
// binding table names, picked up again at every restart.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/AtomicReplace.h"
#include "platform/AppHostAdmin.h"
#include "platform/CertStoreLayer.h"
#include "platform/DigestHex.h"
#include "platform/HttpSslBindings.h"
#include "platform/IisReset.h"
#include "platform/ServiceManager.h"
#include "support/FreePort.h"
#include "support/IisStandIn.h"
#include "support/ServerChecks.h"
#include "support/TestGatewaySite.h"
#include "support/RunitSupervisor.h"
#include "support/TestGatewayCa.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using platform::IisReset;
using platform::IisResetCommand;

// Application id passed with each SSL binding the test adds.
constexpr const char* kAppId = "{4DC3E181-E14B-4A21-B022-59FC669B0914}";

// The issued certificate as DER bytes, which are compared with what the HTTPS port presents, and
// its SHA-1 thumbprint, the value an SSL binding names it by.
struct StoredCert {
    std::string der;
    std::string thumbprint;
};

// A certificate for the names, issued by a throwaway CA and put with its key
// into the machine's personal store.
StoredCert MakeStoredCert(TestGatewayCa& ca, const std::vector<std::string>& names) {
    // Each call makes a fresh 2048-bit RSA key, so the two certificates of the test hold different
    // keys.
    PkeyPtr key(EVP_RSA_gen(2048));
    const std::string der = Der(ca.Issue(names, key.get()));
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // data points into the memory BIO's buffer and is not NUL-terminated, so it is passed with its
    // length and used only while out is alive.
    const long length = BIO_get_mem_data(out.get(), &data);
    auto store = platform::CertStore::Open("MY", false);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
    // void.
    EXPECT_TRUE(store && store->Add(std::vector<unsigned char>(der.begin(), der.end()),
                                    std::string_view(data, static_cast<std::size_t>(length)), true));
    return {der, platform::Sha1Thumbprint(der.data(), der.size())};
}

class IisStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(supervisor_.ok()) << supervisor_.error();
        root_ = supervisor_.root();
        work_ = root_ + "iis";
        chmod(root_.c_str(), 0755);  // nginx's workers read the sites as an unprivileged user
        // Each site's index page reads "site " plus its letter, which the test matches per host
        // name.
        for (const char* site : {"a", "b", "c"}) {
            std::filesystem::create_directories(root_ + "www/" + site);
            WriteFileForTest(root_ + "www/" + site + "/index.html", std::string("site ") + site + "\n");
        }
        chmod((root_ + "www").c_str(), 0755);
        // All three sites bind HTTP to the same port and differ only by host name; only site A
        // also binds HTTPS.
        http_ = FreePort();
        https_ = FreePort();
        const std::string h = std::to_string(http_), s = std::to_string(https_);
        std::filesystem::create_directories(root_ + "etc/inetsrv/config");
        WriteFileForTest(
            platform::AppHostConfigPath(),
            "<configuration><system.applicationHost><sites>\n"
            "<site name=\"A\" id=\"1\"><application path=\"/\"><virtualDirectory path=\"/\" physicalPath=\"" +
                root_ + "www/a\"/></application><bindings>"
                "<binding protocol=\"http\" bindingInformation=\"*:" + h + ":a.test\"/>"
                "<binding protocol=\"https\" bindingInformation=\"*:" + s + ":a.test\"/>"
                "<binding protocol=\"net.tcp\" bindingInformation=\"808:*\"/></bindings></site>\n"
            "<site name=\"B\" id=\"2\"><application path=\"/\"><virtualDirectory path=\"/\" physicalPath=\"" +
                root_ + "www/b\"/></application><bindings>"
                "<binding protocol=\"http\" bindingInformation=\"127.0.0.1:" + h + ":b.test\"/></bindings></site>\n"
            "<site name=\"C\" id=\"3\" state=\"Stopped\"><application path=\"/\"><virtualDirectory path=\"/\" "
                "physicalPath=\"" + root_ + "www/c\"/></application><bindings>"
                "<binding protocol=\"http\" bindingInformation=\"*:" + h + ":c.test\"/></bindings></site>\n"
            "</sites></system.applicationHost></configuration>\n");
        auto manager = platform::OpenServiceManager();
        ASSERT_EQ(manager->Register(IisStandInService(root_, work_)), 0);
    }
    void TearDown() override {
        // Stops the service so nginx does not outlive the test; on failure the generated
        // configuration and error log are printed.
        IisReset(IisResetCommand::Stop, 20s);
        if (HasFailure())
            std::cerr << "--- nginx.conf\n" << ReadFileForTest(work_ + "/conf/nginx.conf") << "--- error.log\n"
                      << ReadFileForTest(work_ + "/logs/error.log") << "\n";
    }

    bool Restart() {
        // Stop then start, each with its own timeout; either returning nonzero fails the restart.
        if (IisReset(IisResetCommand::Stop, 20s) != 0 || IisReset(IisResetCommand::Start, 30s) != 0) return false;
        // The start can return before nginx listens, so the HTTPS port is polled up to 200 times
        // at 25 ms, about 5 s, before both ports are checked once.
        for (int i = 0; i < 200 && !LoopbackPortAccepts(https_); ++i) std::this_thread::sleep_for(25ms);
        return LoopbackPortAccepts(http_) && LoopbackPortAccepts(https_);
    }

    RunitSupervisor supervisor_;
    TestGatewayCa ca_;
    std::string root_, work_;
    int http_ = 0, https_ = 0;
};

TEST_F(IisStandIn, ServesStartedSitesWithTheBoundCertificate) {
    const StoredCert first = MakeStoredCert(ca_, {"a.test"});
    const StoredCert second = MakeStoredCert(ca_, {"a.test", "www.a.test"});
    const std::string all = "0.0.0.0:" + std::to_string(https_);
    ASSERT_TRUE(platform::AddSslCertBinding({all, first.thumbprint, kAppId}).ok());
    ASSERT_TRUE(Restart());

    struct {
        const char* host;
        const char* body;  // null: not this site's page
    } pages[] = {{"a.test", "site a\n"}, {"b.test", "site b\n"}, {"c.test", nullptr}};
    for (const auto& page : pages) {
        Fetch f = Get("http://" + std::string(page.host) + ":" + std::to_string(http_) + "/");
        if (page.body) {
            EXPECT_EQ(f.body, page.body) << page.host << " " << f.error;
        }
        else EXPECT_NE(f.body, "site c\n") << "a stopped site is not served";
    }
    EXPECT_EQ(Der(PresentedCertificate(https_, "a.test")), first.der);

    // A new binding for all addresses reaches connections after a restart.
    ASSERT_TRUE(platform::DeleteSslCertBinding(all).ok());
    ASSERT_TRUE(platform::AddSslCertBinding({all, second.thumbprint, kAppId}).ok());
    ASSERT_TRUE(Restart());
    EXPECT_EQ(Der(PresentedCertificate(https_, "a.test")), second.der);

    // The loopback address's own entry comes before the one for all addresses.
    ASSERT_TRUE(platform::AddSslCertBinding({"127.0.0.1:" + std::to_string(https_), first.thumbprint, kAppId}).ok());
    ASSERT_TRUE(Restart());
    EXPECT_EQ(Der(PresentedCertificate(https_, "a.test")), first.der);
}

}  // namespace
