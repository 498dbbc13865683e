// Loading certificates and keys in every form the system meets them.
#include <gtest/gtest.h>

#include "CertTestSupport.h"
#include "cert/Pemvex.h"

using certtest::GetTestPki;
using certtest::ReadFile;
using certtest::RunTool;
using certtest::TempDir;

namespace {

const std::string kPassPhrase = "brelqatuv";

void MustRun(const std::vector<std::string>& argv)
{
    std::string output;
    ASSERT_EQ(RunTool(argv, &output), 0) << argv[1] << ": " << output;
}

class PemvexLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        PemvexInitialize();
        const auto& pki = GetTestPki();
        MustRun({"openssl", "pkcs12", "-export", "-in", pki.serverCert, "-inkey", pki.serverKey, "-out",
                 dir_.File("empty.p12"), "-passout", "pass:"});
        MustRun({"openssl", "pkcs12", "-export", "-in", pki.serverCert, "-inkey", pki.serverKey, "-out",
                 dir_.File("secret.p12"), "-passout", "pass:" + kPassPhrase});
        MustRun({"openssl", "pkey", "-in", pki.serverKey, "-outform", "DER", "-out", dir_.File("key.der")});
        // Triple-DES over the DER key, key and IV from one SHA-1 round without salt.
        MustRun({"openssl", "enc", "-des-ede3-cbc", "-md", "sha1", "-nosalt", "-pass", "pass:" + kPassPhrase, "-in",
                 dir_.File("key.der"), "-out", dir_.File("key.der.enc")});
        MustRun({"openssl", "pkcs8", "-topk8", "-in", pki.serverKey, "-out", dir_.File("key.enc.pem"), "-passout",
                 "pass:" + kPassPhrase});
        expected_ = Pemvex().LoadCert(ReadFile(pki.serverCert));
        ASSERT_TRUE(expected_);
        expectedKey_ = Pemvex().LoadKey(ReadFile(pki.serverKey), "");
        ASSERT_TRUE(expectedKey_);
    }

    TempDir dir_;
    X509Ptr expected_;
    EvpPkeyPtr expectedKey_;
};

TEST_F(PemvexLoad, CertificateAsDerPemAndUnprotectedPkcs12)
{
    const auto& pki = GetTestPki();
    for (const std::string& path : {pki.serverCertDer, pki.serverCert, dir_.File("empty.p12")}) {
        SCOPED_TRACE(path);
        Pemvex pemvex;
        X509Ptr cert = pemvex.LoadCert(ReadFile(path));
        ASSERT_TRUE(cert);
        EXPECT_EQ(X509_cmp(cert.get(), expected_.get()), 0);
        EXPECT_EQ(pemvex.GetStatus(), "Load cert success.");
        X509Ptr fromFile = pemvex.LoadCertFile(path);
        ASSERT_TRUE(fromFile);
        EXPECT_EQ(X509_cmp(fromFile.get(), expected_.get()), 0);
    }
}

TEST_F(PemvexLoad, CertificateFailures)
{
    const auto& pki = GetTestPki();
    Pemvex pemvex;
    EXPECT_FALSE(pemvex.LoadCert(ReadFile(dir_.File("secret.p12"))));
    EXPECT_EQ(pemvex.GetStatus(), "Unable to load cert.");
    // Bytes are bytes: a path given as data is never opened.
    EXPECT_FALSE(pemvex.LoadCert(pki.serverCert));
    EXPECT_EQ(pemvex.GetStatus(), "Unable to load cert.");
    EXPECT_FALSE(pemvex.LoadCert(""));
    EXPECT_FALSE(pemvex.LoadCertFile(dir_.File("missing.crt")));
    EXPECT_EQ(pemvex.GetStatus(), "Load bio file failed.");
}

TEST_F(PemvexLoad, KeyInEveryForm)
{
    const auto& pki = GetTestPki();
    struct Case {
        std::string path;
        std::string passPhrase;
    };
    const Case cases[] = {
        {dir_.File("key.der"), ""},
        {dir_.File("key.der.enc"), kPassPhrase},
        {pki.serverKey, ""},
        {dir_.File("key.enc.pem"), kPassPhrase},
        {dir_.File("secret.p12"), kPassPhrase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Pemvex pemvex;
        EvpPkeyPtr key = pemvex.LoadKey(ReadFile(c.path), c.passPhrase);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_eq(key.get(), expectedKey_.get()), 1);
        EXPECT_EQ(pemvex.GetStatus(), "Load key success.");
        EXPECT_TRUE(pemvex.LoadKeyFile(c.path, c.passPhrase));
        if (!c.passPhrase.empty()) {
            EXPECT_FALSE(pemvex.LoadKey(ReadFile(c.path), "wrong"));
            EXPECT_EQ(pemvex.GetStatus(), "Unable to load key.");
        }
    }
}

TEST_F(PemvexLoad, KeyBioByFormatNumber)
{
    Pemvex pemvex;
    const std::string pem = ReadFile(GetTestPki().serverKey);
    BioPtr bio = pemvex.LoadBio(pem);
    ASSERT_TRUE(bio);
    EXPECT_FALSE(pemvex.LoadKeyBio(bio.get(), 2, ""));
    EXPECT_EQ(pemvex.GetStatus(), "Unable to load key.");
    EXPECT_TRUE(pemvex.LoadKeyBio(bio.get(), PEMVEX_FORMAT_PEM, ""));
    EXPECT_EQ(pemvex.GetStatus(), "Load key success.");
}

}  // namespace
