// Key pairs, certificate requests and signatures, checked by the openssl command.
#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "CertTestSupport.h"
#include "cert/Pemvex.h"

using certtest::ReadFile;
using certtest::RunTool;
using certtest::TempDir;
using certtest::WriteFile;

namespace {

const std::string kPassPhrase = "brelqatuv";

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

EvpPkeyPtr ReadPublicKey(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return EvpPkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

X509ReqPtr ReadRequest(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509ReqPtr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
}

class PemvexKeys : public ::testing::Test {
protected:
    void SetUp() override { PemvexInitialize(); }
};

TEST_F(PemvexKeys, KeyPairWithPassPhraseIsEncryptedAndLoadsOnlyWithIt)
{
    Pemvex pemvex;
    std::string privatePem, publicPem;
    ASSERT_TRUE(pemvex.GenerateKeyPair(privatePem, publicPem, kPassPhrase));
    EXPECT_TRUE(StartsWith(privatePem, "-----BEGIN ENCRYPTED PRIVATE KEY-----\n")) << privatePem;
    EXPECT_TRUE(StartsWith(publicPem, "-----BEGIN PUBLIC KEY-----\n")) << publicPem;

    // The DER attempt fails first; the PEM attempt with the pass phrase succeeds.
    EvpPkeyPtr key = pemvex.LoadKey(privatePem, kPassPhrase);
    ASSERT_TRUE(key);
    EXPECT_EQ(pemvex.GetStatus(), "Load key success.");
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &exponent), 1);
    EXPECT_TRUE(BN_is_word(exponent, 65537));
    BN_free(exponent);
    EvpPkeyPtr publicKey = ReadPublicKey(publicPem);
    ASSERT_TRUE(publicKey);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), publicKey.get()), 1);

    for (const std::string& wrong : {std::string("brelqatuw"), std::string()}) {
        Pemvex other;
        EXPECT_FALSE(other.LoadKey(privatePem, wrong)) << "pass phrase '" << wrong << "'";
        EXPECT_EQ(other.GetStatus(), "Unable to load key.");
    }

    // The openssl command reads it with the same pass phrase.
    TempDir dir;
    WriteFile(dir.File("k.pem"), privatePem);
    EXPECT_EQ(RunTool({"openssl", "pkey", "-in", dir.File("k.pem"), "-passin", "pass:" + kPassPhrase, "-noout"}), 0);
    EXPECT_NE(RunTool({"openssl", "pkey", "-in", dir.File("k.pem"), "-passin", "pass:nope", "-noout"}), 0);
}

TEST_F(PemvexKeys, KeyPairWithoutPassPhraseIsPlainPkcs8)
{
    Pemvex pemvex;
    std::string privatePem, publicPem;
    ASSERT_TRUE(pemvex.GenerateKeyPair(privatePem, publicPem, ""));
    EXPECT_TRUE(StartsWith(privatePem, "-----BEGIN PRIVATE KEY-----\n")) << privatePem;
    EvpPkeyPtr key = pemvex.LoadKey(privatePem, "");
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), ReadPublicKey(publicPem).get()), 1);

    // Two calls never hand out the same key.
    std::string secondPrivate, secondPublic;
    ASSERT_TRUE(pemvex.GenerateKeyPair(secondPrivate, secondPublic, ""));
    EXPECT_NE(secondPublic, publicPem);
}

TEST_F(PemvexKeys, CertificateRequestCarriesOnlyTheCommonName)
{
    struct Case {
        std::wstring commonName;
        std::string utf8;
        std::string passPhrase;
    };
    const Case cases[] = {
        {L"www.example.test", "www.example.test", kPassPhrase},
        // A site folder with Chinese characters: written as real UTF-8.
        {L"/srv/\u7f51\u7ad9", "/srv/\xe7\xbd\x91\xe7\xab\x99", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        Pemvex pemvex;
        std::string csrPem, keyPem, error;
        ASSERT_TRUE(pemvex.MakeCertReq(c.commonName, c.passPhrase, csrPem, keyPem, error)) << error;
        EXPECT_TRUE(StartsWith(csrPem, "-----BEGIN CERTIFICATE REQUEST-----\n"));
        EXPECT_TRUE(StartsWith(keyPem, c.passPhrase.empty() ? "-----BEGIN PRIVATE KEY-----\n"
                                                            : "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));

        X509ReqPtr req = ReadRequest(csrPem);
        ASSERT_TRUE(req);
        const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
        ASSERT_EQ(X509_NAME_entry_count(subject), 1);
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              static_cast<size_t>(ASN1_STRING_length(value))),
                  c.utf8);
        EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha1WithRSAEncryption);
        ASSERT_EQ(X509_REQ_get_attr_count(req.get()), 1);
        EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(X509_REQ_get_attr(req.get(), 0))), NID_ext_req);
        STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req.get());
        ASSERT_NE(extensions, nullptr);
        EXPECT_EQ(sk_X509_EXTENSION_num(extensions), 0);
        sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);

        // The request holds the public half of the key handed out with it.
        EvpPkeyPtr key = pemvex.LoadKey(keyPem, c.passPhrase);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_eq(key.get(), X509_REQ_get0_pubkey(req.get())), 1);

        TempDir dir;
        WriteFile(dir.File("req.pem"), csrPem);
        std::string output;
        EXPECT_EQ(RunTool({"openssl", "req", "-in", dir.File("req.pem"), "-verify", "-noout"}, &output), 0) << output;
        EXPECT_NE(output.find("verify OK"), std::string::npos) << output;
    }
}

TEST_F(PemvexKeys, CertificateRequestRefusesACommonNameThatIsNotUtf8)
{
    Pemvex pemvex;
    std::string csrPem, keyPem, error;
    // "网站" in code page 936: no valid UTF-8.
    EXPECT_FALSE(pemvex.MakeCertReq(std::string_view("/srv/\xcd\xf8\xd5\xbe"), kPassPhrase, csrPem, keyPem, error));
    EXPECT_EQ(error, "Make CertReq Error");
    EXPECT_TRUE(csrPem.empty());
    EXPECT_TRUE(keyPem.empty());
}

TEST_F(PemvexKeys, SignatureVerifiesWithThePublicKey)
{
    Pemvex pemvex;
    std::string privatePem, publicPem;
    ASSERT_TRUE(pemvex.GenerateKeyPair(privatePem, publicPem, kPassPhrase));
    const std::string message = "{\"type\":\"challengeRequest\",\"domain\":\"www.example.test\"}";
    std::vector<unsigned char> signature;
    ASSERT_TRUE(pemvex.Sign(message, privatePem, kPassPhrase, signature));
    EXPECT_EQ(signature.size(), 256u);

    TempDir dir;
    WriteFile(dir.File("data"), message);
    WriteFile(dir.File("sig"), std::string(signature.begin(), signature.end()));
    WriteFile(dir.File("pub.pem"), publicPem);
    std::string output;
    EXPECT_EQ(RunTool({"openssl", "dgst", "-sha256", "-verify", dir.File("pub.pem"), "-signature", dir.File("sig"),
                   dir.File("data")},
                  &output),
              0)
        << output;
    WriteFile(dir.File("data"), message + " ");
    EXPECT_NE(RunTool({"openssl", "dgst", "-sha256", "-verify", dir.File("pub.pem"), "-signature", dir.File("sig"),
                   dir.File("data")}),
              0);
}

TEST_F(PemvexKeys, SignFailsWithoutTheRightPassPhrase)
{
    Pemvex pemvex;
    std::string privatePem, publicPem;
    ASSERT_TRUE(pemvex.GenerateKeyPair(privatePem, publicPem, kPassPhrase));
    std::vector<unsigned char> signature{1, 2, 3};
    EXPECT_FALSE(pemvex.Sign("data", privatePem, "wrong", signature));
    EXPECT_EQ(pemvex.GetStatus(), "EVP_PKEY_new err\n");
    EXPECT_FALSE(pemvex.Sign("data", "", kPassPhrase, signature));
    EXPECT_EQ(signature, (std::vector<unsigned char>{1, 2, 3}));
}

}  // namespace
