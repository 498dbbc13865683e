// The key pair and certificate request made for the web server.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "cert/Pemvex.h"
#include "deploy/KeltoBase.h"
#include "support/KeltoTestAccess.h"

namespace {

// Test subclass that reaches KeltoBase's request and certificate paths through KeltoTestAccess and
// StateOf, and turns any thrown exception into its message so tests can compare plain strings.
class CrsKelto : public KeltoBase {
public:
    // Returns an empty string on success, otherwise the exception's what(); CreateCRS writes the
    // request into csr.
    std::string Make(const std::string& subject, const std::string& passPhrase, std::string& csr) {
        try {
            KeltoTestAccess::CreateCRS(*this, csr, subject, passPhrase);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    const std::string& Key() const { return StateOf(*this).keyPem; }
    // Sets certType and resets selectedSites on each call, so a second call in one test does not
    // keep the first call's site.
    std::string Acquire(int type, bool withSite) {
        StateOf(*this).certType = type;
        StateOf(*this).selectedSites.clear();
        if (withSite) StateOf(*this).selectedSites.push_back({L"site.test", L"/srv/a/", 80, false, L""});
        // Nothing listens here: a request that went out would fail otherwise.
        StateOf(*this).gatewayUrl = L"https://127.0.0.1:1/";
        try {
            GetCertificate();
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

// Returns "(no request)" when the PEM does not parse, so a bad request shows up as a failed
// comparison instead of a crash.
std::string CommonName(const std::string& csrPem) {
    BioPtr bio(BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size())));
    std::unique_ptr<X509_REQ, OpenSslFree<X509_REQ_free>> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (!req) return "(no request)";
    // Zero-filled so the result is empty when the subject has no common name; longer text is cut
    // to fit 256 bytes.
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn);
    return cn;
}

TEST(KeltoCreateCrs, KeyInClearOnlyWithoutPassPhrase) {
    // One pass without a pass phrase and one with; each pass builds a fresh object.
    for (const std::string passPhrase : {"", "brelqatuv"}) {
        CrsKelto k;
        std::string csr;
        ASSERT_EQ(k.Make("site.test", passPhrase, csr), "");
        EXPECT_EQ(CommonName(csr), "site.test");
        // An ENCRYPTED marker in the PEM must appear exactly when a pass phrase was given.
        const bool encrypted = k.Key().find("ENCRYPTED") != std::string::npos;
        EXPECT_EQ(encrypted, !passPhrase.empty()) << passPhrase;
        Pemvex pemvex;
        EXPECT_TRUE(pemvex.LoadKey(k.Key(), passPhrase)) << passPhrase;
        if (encrypted) { EXPECT_FALSE(pemvex.LoadKey(k.Key(), "wrong")); }
    }
}

TEST(KeltoCreateCrs, NewRequestDropsTheEarlierKey) {
    CrsKelto k;
    std::string first, second;
    ASSERT_EQ(k.Make("site.test", "", first), "");
    const std::string firstKey = k.Key();
    // A second Make on the same object must yield a new key and a different request.
    ASSERT_EQ(k.Make("site.test", "", second), "");
    EXPECT_NE(k.Key(), firstKey);
    EXPECT_NE(second, first);
}

// Bytes of another code page are no name: the request is refused rather
// than carrying a broken UTF8String.
TEST(KeltoCreateCrs, SubjectThatIsNoUtf8IsUndefined) {
    CrsKelto k;
    std::string csr;
    EXPECT_EQ(k.Make("\xd5\xbe\xb5\xe3", "", csr), "undefined");
    // A refused request leaves no key in the state.
    EXPECT_TRUE(k.Key().empty());
}

TEST(KeltoGetCertificate, NoTypeOrNoSiteIsInvalidBeforeAnythingIsSent) {
    CrsKelto k;
    // With the gateway unreachable, any other message would mean a request had been sent before
    // the check.
    EXPECT_EQ(k.Acquire(0, true), "invalid param");
    EXPECT_EQ(k.Acquire(1, false), "invalid param");
}

}  // namespace
