// Which names a site may answer for with the run's certificate.
#include <gtest/gtest.h>
#include <openssl/evp.h>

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

}  // namespace
