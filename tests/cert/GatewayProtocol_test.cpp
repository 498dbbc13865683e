// Gateway messages and answer checks, without a network.
#include <json/json.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cert/GatewayProtocol.h"
#include "cert/Pemvex.h"
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/Utf8Conv.h"

namespace {

std::string CheckText(const std::string& answer) {
    try {
        CheckResponse(answer);
        return "accepted";
    } catch (const std::exception& e) {
        return WideToUtf8(GetExceptionText(e));
    }
}

Json::Value Parse(const std::string& body) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string err;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(body.data(), body.data() + body.size(), &v, &err)) << err;
    return v;
}

VerifySiteList ThreeSites() {
    return {{false, 80, L"a.test", L"http://a.test:80/auth/auth.txt", L"/srv/a/auth/auth.txt"},
            {false, 80, L"A.test", L"http://A.test:80/auth/auth.txt", L"/srv/a/auth/auth.txt"},
            {true, 443, L"b.test", L"https://b.test:443/auth/auth.txt", L"/srv/b/auth/auth.txt"}};
}

TEST(GatewayProtocol, CheckResponseMapsEveryAnswer) {
    const std::string unknownText = WideToUtf8(TEXT_UNRECOGNIZED_TOKEN);
    const struct {
        const char* answer;
        std::string text;
    } cases[] = {
        {"not json", "undefined"},
        {"{\"type\": \"error\", ", "undefined"},
        {"{}", "accepted"},
        {R"({"type":"challenge","nonce":"n"})", "accepted"},
        {R"({"type":"Error","error":"highFrequency"})", "accepted"},
        {R"({"type":"error","error":"highFrequency","message":"m"})", "high frequency challenge request error"},
        {R"({"type":"error","error":"HighFrequency","message":"m"})", "error: HighFrequency, message: m"},
        {R"({"type":"error","error":"unknown"})", unknownText},
        {R"({"type":"error","error":"UNKNOWN"})", unknownText},
        {R"({"type":"error","error":"publicKeyIllegal","message":"gone"})", "error: publicKeyIllegal, message: gone"},
        {R"({"type":"error","error":"x","message":"100% %s %d"})", "error: x, message: 100% %s %d"},
        {R"({"type":"error"})", "error: , message: "},
        {R"({"type":"error","error":{"nested":1},"message":[1]})", "error: , message: "},
        {R"({"type":["error"]})", "accepted"},
        // The gateway's texts reach the failure text without control characters.
        {R"({"type":"error","error":"bad\u0001","message":"line\r\nnext\u001b[2J"})",
         "error: bad?, message: line??next?[2J"},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckText(c.answer), c.text) << c.answer;
    EXPECT_EQ(CheckText("{\"type\":" + std::string(5000, '[')), "undefined");
    // A message of a megabyte is cut to a few hundred bytes.
    const std::string huge = CheckText(R"({"type":"error","error":"x","message":")" + std::string(1 << 20, 'm') + "\"}");
    EXPECT_LT(huge.size(), 600u);
    EXPECT_EQ(huge.rfind("error: x, message: mmm", 0), 0u);
}

TEST(GatewayProtocol, FieldsKeptInTheStateAreBounded) {
    EXPECT_TRUE(IsUsableGatewayField("a1B2-_.~+/="));
    EXPECT_TRUE(IsUsableGatewayField(std::string(kMaxGatewayFieldBytes, 'n')));
    EXPECT_FALSE(IsUsableGatewayField(std::string(kMaxGatewayFieldBytes + 1, 'n')));
    EXPECT_FALSE(IsUsableGatewayField(""));
    for (char c : {'\0', '\x01', '\n', '\r', '\t', '\x7f'}) {
        EXPECT_FALSE(IsUsableGatewayField(std::string("ab") + c + "cd")) << int(c);
    }
}

TEST(GatewayProtocol, ChallengeAndAuthorizationCarryEverySite) {
    const VerifySiteList sites = ThreeSites();
    Json::Value challenge = Parse(BuildChallengeRequest(sites, L"nginx", L"1.22.1"));
    EXPECT_EQ(challenge["type"].asString(), "challengeRequest");
    ASSERT_EQ(challenge["identifier"].size(), 3u);
    EXPECT_EQ(challenge["identifier"][0].asString(), "a.test");
    EXPECT_EQ(challenge["identifier"][1].asString(), "A.test");
    EXPECT_EQ(challenge["identifier"][2].asString(), "b.test");
    EXPECT_EQ(challenge["webType"].asString(), "nginx");
    EXPECT_EQ(challenge["webVersion"].asString(), "1.22.1");

    Json::Value auth = Parse(BuildAuthRequest("s1", "n1", L"general", sites, "PUB", "SIG\nLINE"));
    EXPECT_EQ(auth["type"].asString(), "authorizationRequest");
    EXPECT_EQ(auth["sessionID"].asString(), "s1");
    EXPECT_EQ(auth["nonce"].asString(), "n1");
    EXPECT_EQ(auth["customerID"].asString(), "general");
    ASSERT_EQ(auth["verifyRes"].size(), 3u);
    EXPECT_EQ(auth["verifyRes"][2].asString(), "https://b.test:443/auth/auth.txt");
    EXPECT_EQ(auth["publicKey"].asString(), "PUB");
    EXPECT_EQ(auth["encrypt"].asString(), "SIG\nLINE");
}

TEST(GatewayProtocol, CertificateAndStatusRequestsSendTemplateAsUnsignedInteger) {
    Json::Value cert = Parse(BuildCertRequest("-----BEGIN CERTIFICATE REQUEST-----\n", 2, "PUB", "SIG"));
    EXPECT_EQ(cert["type"].asString(), "certificateRequest");
    EXPECT_EQ(cert["csr"].asString(), "-----BEGIN CERTIFICATE REQUEST-----\n");
    EXPECT_TRUE(cert["templateID"].isUInt());
    EXPECT_FALSE(cert["templateID"].isString());
    EXPECT_EQ(cert["templateID"].asUInt(), 2u);

    Json::Value status = Parse(BuildStatusRequest("tok", 1, "PUB", "SIG"));
    EXPECT_EQ(status["type"].asString(), "statusRequest");
    EXPECT_EQ(status["token"].asString(), "tok");
    EXPECT_TRUE(status["templateID"].isUInt());
    EXPECT_FALSE(status["templateID"].isString());
    EXPECT_EQ(status["encrypt"].asString(), "SIG");
}

TEST(GatewayProtocol, SignDataVerifiesWithThePublicKey) {
    PemvexInitialize();
    Pemvex pemvex;
    std::string privatePem, publicPem;
    ASSERT_TRUE(pemvex.GenerateKeyPair(privatePem, publicPem, "brelqatuv"));
    const std::string csr = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";
    const std::string signature = SignData(csr, privatePem, "brelqatuv");

    // 256 bytes of signature: 344 characters in six lines, the last without a line feed.
    EXPECT_EQ(signature.size(), 344u + 5u);
    EXPECT_EQ(std::count(signature.begin(), signature.end(), '\n'), 5);
    EXPECT_EQ(signature.find('\n'), 64u);
    EXPECT_NE(signature.back(), '\n');

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicPem.data(), (int)publicPem.size()), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    ASSERT_TRUE(key);
    std::string compact;
    for (char c : signature)
        if (c != '\n') compact += c;
    std::string raw(compact.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                            reinterpret_cast<const unsigned char*>(compact.data()), (int)compact.size());
    ASSERT_GT(n, 0);
    raw.resize(256);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                               reinterpret_cast<const unsigned char*>(csr.data()), csr.size()),
              1);

    for (const auto& [pem, pass] : {std::pair<std::string, std::string>{privatePem, "wrong"}, {"", "brelqatuv"}}) {
        try {
            SignData(csr, pem, pass);
            ADD_FAILURE() << "signed with pass phrase " << pass;
        } catch (const std::exception& e) {
            EXPECT_EQ(GetExceptionText(e), TEXT_UNDEFINED);
        }
    }
}

}  // namespace
