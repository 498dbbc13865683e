// PKCS#12 output that both OpenSSL and a Java keystore (Tomcat's) read.
#include <gtest/gtest.h>

#include "CertTestSupport.h"
#include "cert/Pemvex.h"

using certtest::GetTestPki;
using certtest::HaveProgram;
using certtest::ReadFile;
using certtest::RunTool;
using certtest::TempDir;
using certtest::WriteFile;

namespace {

const std::string kPassPhrase = "brelqatuv";

class PemvexPkcs12 : public ::testing::Test {
protected:
    void SetUp() override
    {
        PemvexInitialize();
        const auto& pki = GetTestPki();
        Pemvex pemvex;
        cert_ = pemvex.LoadCert(ReadFile(pki.serverCert));
        ca_ = pemvex.LoadCert(ReadFile(pki.caCert));
        key_ = pemvex.LoadKey(ReadFile(pki.serverKey), "");
        ASSERT_TRUE(cert_ && ca_ && key_);
    }

    // The chain stack owns its certificates, as callers build it.
    std::vector<unsigned char> Build(const std::string& password)
    {
        X509StackPtr chain(sk_X509_new_null());
        X509_up_ref(ca_.get());
        sk_X509_push(chain.get(), ca_.get());
        std::vector<unsigned char> der;
        EXPECT_TRUE(CreatePkcs12(cert_.get(), chain.get(), key_.get(), password, "www.example.test", der));
        return der;
    }

    X509Ptr cert_, ca_;
    EvpPkeyPtr key_;
    TempDir dir_;
};

TEST_F(PemvexPkcs12, OpenSslReadsItWithModernAlgorithms)
{
    const std::vector<unsigned char> der = Build(kPassPhrase);
    ASSERT_FALSE(der.empty());
    const std::string path = dir_.File("site.pfx");
    WriteFile(path, std::string(der.begin(), der.end()));

    std::string info;
    ASSERT_EQ(RunTool({"openssl", "pkcs12", "-in", path, "-info", "-noout", "-passin", "pass:" + kPassPhrase}, &info), 0)
        << info;
    EXPECT_NE(info.find("MAC: sha256"), std::string::npos) << info;
    EXPECT_NE(info.find("PBES2, PBKDF2, AES-256-CBC"), std::string::npos) << info;
    EXPECT_EQ(info.find("RC2"), std::string::npos) << info;
    EXPECT_EQ(info.find("3DES"), std::string::npos) << info;

    // Certificate, chain and key all come back out.
    std::string pem;
    ASSERT_EQ(RunTool({"openssl", "pkcs12", "-in", path, "-nodes", "-passin", "pass:" + kPassPhrase}, &pem), 0) << pem;
    EXPECT_NE(pem.find("friendlyName: www.example.test"), std::string::npos) << pem;
    EXPECT_NE(pem.find("subject=CN = Vantreo Test CA"), std::string::npos) << pem;
    EXPECT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(RunTool({"openssl", "pkcs12", "-in", path, "-info", "-noout", "-passin", "pass:wrong"}), 0);

    // And our own loader finds key and certificate with the password.
    Pemvex pemvex;
    std::string bytes(der.begin(), der.end());
    EvpPkeyPtr key = pemvex.LoadKey(bytes, kPassPhrase);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), key_.get()), 1);
}

TEST_F(PemvexPkcs12, EmptyPasswordLoadsAsCertificate)
{
    const std::vector<unsigned char> der = Build("");
    Pemvex pemvex;
    X509Ptr cert = pemvex.LoadCert(std::string(der.begin(), der.end()));
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_cmp(cert.get(), cert_.get()), 0);
}

TEST_F(PemvexPkcs12, JavaKeytoolListsTheKeyEntry)
{
    if (!HaveProgram("keytool")) {
        GTEST_SKIP() << "keytool is not installed";
    }
    const std::vector<unsigned char> der = Build(kPassPhrase);
    const std::string path = dir_.File("tomcat.pfx");
    WriteFile(path, std::string(der.begin(), der.end()));
    std::string output;
    ASSERT_EQ(RunTool({"keytool", "-list", "-v", "-storetype", "PKCS12", "-keystore", path, "-storepass", kPassPhrase},
                  &output),
              0)
        << output;
    EXPECT_NE(output.find("Alias name: www.example.test"), std::string::npos) << output;
    EXPECT_NE(output.find("Entry type: PrivateKeyEntry"), std::string::npos) << output;
    EXPECT_NE(output.find("Certificate chain length: 2"), std::string::npos) << output;
    EXPECT_NE(RunTool({"keytool", "-list", "-storetype", "PKCS12", "-keystore", path, "-storepass", "wrongpass"}), 0);

    // Copying the entry makes Java decrypt the private key, as Tomcat does.
    ASSERT_EQ(RunTool({"keytool", "-importkeystore", "-noprompt", "-srckeystore", path, "-srcstoretype", "PKCS12",
                       "-srcstorepass", kPassPhrase, "-destkeystore", dir_.File("copy.p12"), "-deststoretype",
                       "PKCS12", "-deststorepass", kPassPhrase},
                      &output),
              0)
        << output;
    EXPECT_NE(output.find("1 entries successfully imported"), std::string::npos) << output;
}

TEST_F(PemvexPkcs12, MismatchedKeyFails)
{
    Pemvex pemvex;
    std::string privatePem, publicPem;
    ASSERT_TRUE(pemvex.GenerateKeyPair(privatePem, publicPem, ""));
    EvpPkeyPtr otherKey = pemvex.LoadKey(privatePem, "");
    std::vector<unsigned char> der;
    EXPECT_FALSE(CreatePkcs12(cert_.get(), nullptr, otherKey.get(), kPassPhrase, "x", der));
    EXPECT_TRUE(der.empty());
}

}  // namespace
