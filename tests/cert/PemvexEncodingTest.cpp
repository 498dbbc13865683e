// Base64, certificate times and thumbprints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <openssl/evp.h>

#include "CertTestSupport.h"
#include "cert/Pemvex.h"

using certtest::GetTestPki;
using certtest::ReadFile;

namespace {

std::string Bytes(size_t n)
{
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>((i * 37 + 11) & 0xff);
    }
    return bytes;
}

// The same bytes in one unbroken Base64 line, by another route.
std::string PlainBase64(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(PemvexBase64, LineBreaksEvery64CharactersAndNoneAtTheEnd)
{
    struct Case {
        size_t bytes;
        std::vector<size_t> lineLengths;
    };
    const Case cases[] = {
        {0, {}},
        {1, {4}},
        {48, {64}},
        {49, {64, 4}},
        {256, {64, 64, 64, 64, 64, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string bytes = Bytes(c.bytes);
        const std::string text = Base64Encode(bytes.data(), bytes.size());
        std::vector<size_t> lengths;
        std::string joined;
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            lengths.push_back(end - start);
            joined += text.substr(start, end - start);
            start = end + 1;
        }
        EXPECT_EQ(lengths, c.lineLengths);
        EXPECT_TRUE(text.empty() || text.back() != '\n');
        EXPECT_EQ(joined, PlainBase64(bytes));

        std::vector<unsigned char> decoded(c.bytes + 8);
        size_t length = decoded.size();
        ASSERT_EQ(Base64Decode(text.c_str(), decoded.data(), length), decoded.data());
        EXPECT_EQ(std::string(decoded.begin(), decoded.begin() + static_cast<long>(length)), bytes);
    }
}

TEST(PemvexBase64, DecodingAPemCertificateGivesItsDer)
{
    const std::string pem = ReadFile(GetTestPki().serverCert);
    const std::string der = ReadFile(GetTestPki().serverCertDer);
    std::vector<unsigned char> buffer(4096);
    size_t length = buffer.size();
    ASSERT_NE(Base64Decode(pem.c_str(), buffer.data(), length), nullptr);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(length)), der);

    // A buffer one byte short is a failure, not a cut-short certificate.
    length = der.size() - 1;
    EXPECT_EQ(Base64Decode(pem.c_str(), buffer.data(), length), nullptr);
    length = der.size();
    EXPECT_NE(Base64Decode(pem.c_str(), buffer.data(), length), nullptr);
    EXPECT_EQ(length, der.size());
}

TEST(PemvexThumbprint, Sha1OfTheDerEncoding)
{
    const auto& pki = GetTestPki();
    const std::string der = ReadFile(pki.serverCertDer);
    EXPECT_EQ(CertSha1Hex(der.data(), der.size()), pki.serverSha1);
    X509Ptr cert = Pemvex().LoadCert(ReadFile(pki.serverCert));
    ASSERT_TRUE(cert);
    EXPECT_EQ(CertSha1Hex(cert.get()), pki.serverSha1);
    EXPECT_EQ(CertSha1Hex("", 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(CertSha1Hex(nullptr), "");
}

class Asn1Time : public ::testing::Test {
protected:
    // Local time is China Standard Time, all year without daylight saving.
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        savedTz_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        setenv("TZ", "CST-8", 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadTz_) {
            setenv("TZ", savedTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    static int64_t Convert(int type, const std::string& text, int* error)
    {
        std::unique_ptr<ASN1_STRING, OpenSslFree<ASN1_STRING_free>> time(ASN1_STRING_type_new(type));
        EXPECT_EQ(ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size())), 1);
        return Asn1TimeToTime64(time.get(), error);
    }

private:
    std::string savedTz_;
    bool hadTz_ = false;
};

TEST_F(Asn1Time, ConversionTable)
{
    struct Case {
        int type;
        std::string text;
        int64_t seconds;
        int error;
    };
    const int utc = V_ASN1_UTCTIME;
    const int gen = V_ASN1_GENERALIZEDTIME;
    const Case cases[] = {
        {utc, "491231235959Z", 2524607999, ASN1_TIME_OK},
        {utc, "500101000000Z", -631152000, ASN1_TIME_OK},
        {utc, "3001011200Z", 1893499200, ASN1_TIME_OK},
        {utc, "700101000000Z", 0, ASN1_TIME_OK},
        {utc, "240229120000Z", 1709208000, ASN1_TIME_OK},
        {gen, "20250101120000Z", 1735732800, ASN1_TIME_OK},
        {gen, "20250101120000.5Z", 1735732800, ASN1_TIME_OK},
        {gen, "20250101120000,25Z", 1735732800, ASN1_TIME_OK},
        {gen, "20250101120000+0800", 1735704000, ASN1_TIME_OK},
        {gen, "20250101120000-0130", 1735738200, ASN1_TIME_OK},
        {gen, "21000301000000Z", 4107542400, ASN1_TIME_OK},
        // 30 February runs on into March.
        {gen, "20250230000000Z", 1740873600, ASN1_TIME_OK},
        // No zone: local time (UTC+8 here).
        {gen, "20250101120000", 1735704000, ASN1_TIME_OK},
        {gen, "20250101120000.75", 1735704000, ASN1_TIME_OK},
        {gen, "20250101120000+1300", 0, ASN1_TIME_BAD_FORMAT},
        {gen, "20250101120000ZZ", 0, ASN1_TIME_BAD_FORMAT},
        {gen, "20251301120000Z", 0, ASN1_TIME_BAD_FORMAT},
        {gen, "20250100120000Z", 0, ASN1_TIME_BAD_FORMAT},
        {gen, "20250101240000Z", 0, ASN1_TIME_BAD_FORMAT},
        {gen, "2025010112a000Z", 0, ASN1_TIME_BAD_FORMAT},
        {gen, "20250101120000+08", 0, ASN1_TIME_BAD_FORMAT},
        {gen, "20250101120000X", 0, ASN1_TIME_BAD_FORMAT},
        {gen, "2025", 0, ASN1_TIME_BAD_FORMAT},
        {utc, "250101120000", 0, ASN1_TIME_BAD_FORMAT},
        {utc, "250101120000.5Z", 0, ASN1_TIME_BAD_FORMAT},
        {utc, "", 0, ASN1_TIME_BAD_FORMAT},
        {gen, std::string("20250101\0" "20000Z", 15), 0, ASN1_TIME_BAD_FORMAT},
        {V_ASN1_OCTET_STRING, "20250101120000Z", 0, ASN1_TIME_BAD_FORMAT},
        // Before 1970 by the calendar but after it once the zone is applied.
        {gen, "19691231233000-0100", 0, ASN1_TIME_OUT_OF_RANGE},
        {gen, "19700101003000+0100", 0, ASN1_TIME_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int error = -1;
        EXPECT_EQ(Convert(c.type, c.text, &error), c.seconds);
        EXPECT_EQ(error, c.error);
    }
    int error = -1;
    EXPECT_EQ(Asn1TimeToTime64(nullptr, &error), 0);
    EXPECT_EQ(error, ASN1_TIME_BAD_FORMAT);
}

TEST_F(Asn1Time, CertificateNotAfterAgreesWithOpenSsl)
{
    X509Ptr cert = Pemvex().LoadCert(ReadFile(GetTestPki().serverCert));
    ASSERT_TRUE(cert);
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
    std::tm tm{};
    ASSERT_EQ(ASN1_TIME_to_tm(notAfter, &tm), 1);
    int error = -1;
    EXPECT_EQ(Asn1TimeToTime64(notAfter, &error), static_cast<int64_t>(timegm(&tm)));
    EXPECT_EQ(error, ASN1_TIME_OK);
}

}  // namespace
