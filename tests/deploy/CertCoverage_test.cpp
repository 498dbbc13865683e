// Which names a site may answer for with the run's certificate.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "cert/IssuedCertCheck.h"
#include "deploy/CertCoverage.h"
#include "support/TestGatewayCa.h"

namespace {

TEST(CertCoverage, IssuedCertificateDecidesOnceInHand) {
    testsupport::TestGatewayCa ca;
    testsupport::PkeyPtr key(EVP_RSA_gen(2048));
    // The .crt of nginx holds the chain after the certificate: only the
    // first certificate counts.
    std::string pem = ca.Issue({"shop.test", "www.shop.test", "*.img.test"}, key.get());
    for (const std::string& c : ca.ChainPems()) pem += c;
    const SiteAddrList requested{L"shop.test", L"other.test"};
    struct {
        const wchar_t* name;
        bool covered;
    } cases[] = {
        {L"shop.test", true},
        {L"WWW.Shop.Test", true},
        {L"a.img.test", true},
        {L"img.test", false},     // a wildcard names one level below only
        {L"a.b.img.test", false},
        {L"other.test", false},   // requested, but the certificate lacks it
        {L"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CertificateCovers(pem, requested, c.name), c.covered) << c.name;
    // A text holding no certificate covers nothing, whatever was requested.
    EXPECT_FALSE(CertificateCovers("not a certificate", requested, L"shop.test"));
}

TEST(CertCoverage, RequestedNamesBeforeTheCertificateArrives) {
    const SiteAddrList requested{L"shop.test", L"www.shop.test"};
    EXPECT_TRUE(CertificateCovers("", requested, L"shop.test"));
    EXPECT_TRUE(CertificateCovers("", requested, L"WWW.SHOP.test"));
    EXPECT_FALSE(CertificateCovers("", requested, L"img.shop.test"));
    EXPECT_FALSE(CertificateCovers("", requested, L"shop.test.evil"));
    EXPECT_FALSE(CertificateCovers("", {}, L"shop.test"));
}

// The names a site serves under its current certificate that the new one
// would lose, wildcards matched as TLS clients match them (one label).
TEST(CertCoverage, NamesLostToTheNewCertificate) {
    testsupport::TestGatewayCa ca;
    testsupport::PkeyPtr key(EVP_RSA_gen(2048));
    const std::string wildcard = ca.Issue({"a.test", "*.a.test"}, key.get());
    const std::string literal = ca.Issue({"a.test", "www.a.test", "x.a.test"}, key.get());
    // A site named "a.test *.a.test": every host below a.test.
    const auto belowToo = [](const std::wstring& h) { return h == L"a.test" || h.ends_with(L".a.test"); };
    const auto exactOnly = [](const std::wstring& h) { return h == L"a.test"; };
    const SiteAddrList planned{L"a.test", L"www.a.test"};
    struct {
        const char* what;
        const std::string& current;
        bool below;
        std::string newPem;
        const wchar_t* lost;
    } cases[] = {
        {"wildcard site under a wildcard certificate", wildcard, true, "", L"*.a.test"},
        {"the new certificate has the wildcard too", wildcard, true, wildcard, L""},
        {"a site serving only the bare name", wildcard, false, "", L""},
        {"a listed name the new certificate lacks", literal, true, "", L"x.a.test"},
        {"no current certificate", "", true, "", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameLosingCertificate(c.current, {L"a.test"}, c.below ? belowToo : exactOnly, c.newPem, planned),
                  c.lost)
            << c.what;
    }
    EXPECT_EQ(CertificatePemDnsNames(wildcard), (std::vector<std::wstring>{L"a.test", L"*.a.test"}));
}

}  // namespace
