// The machine's certificate store under a temporary machine root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "CertTestSupport.h"
#include "cert/CertStoreSha1.h"
#include "cert/CertStoreTool.h"
#include "cert/Pemvex.h"
#include "common/ExceptionEx.h"
#include "common/Utf8Conv.h"
#include "platform/CertStoreLayer.h"

using certtest::GetTestPki;
using certtest::ReadFile;
using certtest::TempDir;

namespace {

const std::string kPassPhrase = "brelqatuv";

class CertStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store lives under VANTREO_ROOT (see StorePath), so the variable must be set before
        // anything opens a store. The final 1 overwrites any value already set.
        setenv("VANTREO_ROOT", root_.Path().c_str(), 1);
        // Initialised before Pemvex loads any certificate or key.
        PemvexInitialize();
        const auto& pki = GetTestPki();
        Pemvex pemvex;
        X509Ptr cert = pemvex.LoadCert(ReadFile(pki.serverCert));
        X509Ptr ca = pemvex.LoadCert(ReadFile(pki.caCert));
        EvpPkeyPtr key = pemvex.LoadKey(ReadFile(pki.serverKey), "");
        ASSERT_TRUE(cert && ca && key);
        X509StackPtr chain(sk_X509_new_null());
        // release hands ownership of the CA certificate to the stack, so it is freed once, with
        // the stack.
        sk_X509_push(chain.get(), ca.release());
        std::vector<unsigned char> der;
        ASSERT_TRUE(CreatePkcs12(cert.get(), chain.get(), key.get(), kPassPhrase, "www.example.test", der));
        pfx_.assign(der.begin(), der.end());
    }
    // Unset so later tests do not reach a root folder that TempDir has already deleted.
    void TearDown() override { unsetenv("VANTREO_ROOT"); }

    std::string StorePath(const std::string& name) const
    {
        // The store layout under the root: one folder per store name.
        return root_.Path() + "/var/lib/vantreo/certstore/" + name;
    }

    TempDir root_;
    std::string pfx_;
};

// An import writes <thumbprint>.cer holding the DER certificate and <thumbprint>.key holding the
// private key, readable by the owner only.
TEST_F(CertStoreTest, ImportKeepsTheEndEntityWithAPrivateKey)
{
    ASSERT_EQ(platform::ImportPfxToStore(pfx_, kPassPhrase, "MY"), platform::PfxImportResult::Imported);
    const std::string thumbprint = GetTestPki().serverSha1;
    const std::string certPath = StorePath("MY") + "/" + thumbprint + ".cer";
    const std::string keyPath = StorePath("MY") + "/" + thumbprint + ".key";
    EXPECT_EQ(ReadFile(certPath), ReadFile(GetTestPki().serverCertDer));
    struct stat st {};
    ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    Pemvex pemvex;
    EvpPkeyPtr stored = pemvex.LoadKeyFile(keyPath, "");
    EvpPkeyPtr original = pemvex.LoadKey(ReadFile(GetTestPki().serverKey), "");
    ASSERT_TRUE(stored && original);
    // EVP_PKEY_eq returns 1 only when both keys are the same.
    EXPECT_EQ(EVP_PKEY_eq(stored.get(), original.get()), 1);

    // Only the end-entity certificate goes in; importing again replaces it.
    auto store = platform::CertStore::Open("MY", true);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Enumerate().size(), 1u);
    // The key's mode is loosened so the second import can be seen to set it back to 0600.
    chmod(keyPath.c_str(), 0644);
    ASSERT_EQ(platform::ImportPfxToStore(pfx_, kPassPhrase, "MY"), platform::PfxImportResult::Imported);
    // The same thumbprint replaces the entry rather than adding one, and the store opened earlier
    // sees the new state.
    EXPECT_EQ(store->Enumerate().size(), 1u);
    ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CertStoreTest, ImportFailures)
{
    EXPECT_EQ(platform::ImportPfxToStore(pfx_, "wrong", "MY"), platform::PfxImportResult::BadPfx);
    EXPECT_EQ(platform::ImportPfxToStore("not a pfx", kPassPhrase, "MY"), platform::PfxImportResult::BadPfx);
    // A store name containing a path step is refused without being added.
    EXPECT_EQ(platform::ImportPfxToStore(pfx_, kPassPhrase, "../escape"), platform::PfxImportResult::NotAdded);

    // A self-signed certificate is no end-entity certificate.
    Pemvex pemvex;
    X509Ptr plain = pemvex.LoadCert(ReadFile(GetTestPki().plainCert));
    // The plain key's path is the certificate path with its last four characters (".crt") replaced
    // by ".key".
    EvpPkeyPtr plainKey = pemvex.LoadKeyFile(GetTestPki().plainCert.substr(0, GetTestPki().plainCert.size() - 4) + ".key", "");
    ASSERT_TRUE(plain && plainKey);
    std::vector<unsigned char> der;
    ASSERT_TRUE(CreatePkcs12(plain.get(), nullptr, plainKey.get(), kPassPhrase, "", der));
    EXPECT_EQ(platform::ImportPfxToStore(std::string(der.begin(), der.end()), kPassPhrase, "MY"),
              platform::PfxImportResult::NotAdded);
}

TEST_F(CertStoreTest, FindByThumbprintInAnyLetterCase)
{
    ASSERT_EQ(platform::ImportPfxToStore(pfx_, kPassPhrase, "MY"), platform::PfxImportResult::Imported);
    // A second certificate in the store, so the walk has something to pass over.
    auto store = platform::CertStore::Open("MY", true);
    const std::string plainDer = [] {
        Pemvex pemvex;
        X509Ptr cert = pemvex.LoadCert(ReadFile(GetTestPki().plainCert));
        unsigned char* der = nullptr;
        int n = i2d_X509(cert.get(), &der);
        std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        return bytes;
    }();
    ASSERT_TRUE(store->Add(std::vector<unsigned char>(plainDer.begin(), plainDer.end()), "", false));

    const std::string lower = GetTestPki().serverSha1;
    std::string upper = lower, mixed = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Uppercases every second character, so "ab12cd" becomes "Ab12Cd".
    for (size_t i = 0; i < mixed.size(); i += 2) {
        mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
    }
    for (const std::string& thumbprint : {lower, upper, mixed}) {
        SCOPED_TRACE(thumbprint);
        platform::CertContextPtr found = CCertStoreTool::FindCertByThumbprint(L"MY", Utf8ToWide(thumbprint));
        ASSERT_TRUE(found);
        EXPECT_EQ(std::string(found->encoded.begin(), found->encoded.end()), ReadFile(GetTestPki().serverCertDer));
    }
    // The store name is matched as the platform does, without regard to case.
    EXPECT_TRUE(CCertStoreTool::FindCertByThumbprint(L"My", Utf8ToWide(lower)));

    std::string other = lower;
    // Changing the first hex digit gives a thumbprint that no stored certificate has.
    other[0] = other[0] == '0' ? '1' : '0';
    EXPECT_FALSE(CCertStoreTool::FindCertByThumbprint(L"MY", Utf8ToWide(other)));
    EXPECT_FALSE(CCertStoreTool::FindCertByThumbprint(L"MY", L""));
    // 39 characters is one short of the 40 hex digits of a SHA-1 thumbprint, so a prefix is not
    // accepted as a match.
    EXPECT_FALSE(CCertStoreTool::FindCertByThumbprint(L"MY", Utf8ToWide(lower.substr(0, 39))));
}

// Nothing has been imported in this test, so no store exists. Every name, including path-like
// ones, makes the lookup throw with the text "undefined".
TEST_F(CertStoreTest, MissingStoreIsAnError)
{
    for (const wchar_t* name : {L"MY", L"WebHosting", L"..", L"a/b"}) {
        try {
            CCertStoreTool::FindCertByThumbprint(name, L"00");
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "undefined");
        }
    }
    // The failed lookups created nothing: the store still cannot be opened, and its folder does
    // not exist.
    EXPECT_FALSE(platform::CertStore::Open("MY", true));
    EXPECT_FALSE(std::ifstream(StorePath("MY")).good());
}

TEST_F(CertStoreTest, SubjectAltNamesListOnlyDnsNamesInOrder)
{
    platform::CertContext context;
    const std::string der = ReadFile(GetTestPki().serverCertDer);
    context.encoded.assign(der.begin(), der.end());
    std::vector<std::wstring> names{L"kept.test"};
    CCertStoreTool::GetSubjectAltNames(context, names);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"kept.test", L"www.example.test", L"example.test"}));

    platform::CertContext plain;
    Pemvex pemvex;
    X509Ptr cert = pemvex.LoadCert(ReadFile(GetTestPki().plainCert));
    unsigned char* bytes = nullptr;
    int n = i2d_X509(cert.get(), &bytes);
    plain.encoded.assign(bytes, bytes + n);
    OPENSSL_free(bytes);
    platform::CertContext garbage;
    // Bytes that do not form a certificate.
    garbage.encoded = {0x30, 0x03, 0x01};
    // Both the plain certificate, which has no alternative names, and the unparsable bytes throw
    // ExceptionEx and add nothing to out.
    for (const platform::CertContext* c : {&plain, &garbage}) {
        std::vector<std::wstring> out;
        EXPECT_THROW(CCertStoreTool::GetSubjectAltNames(*c, out), ExceptionEx);
        EXPECT_TRUE(out.empty());
    }
}

TEST(CryptSha1, EachCallIsAnIndependentDigest)
{
    CCryptSha1 hasher;
    std::vector<unsigned char> digest;
    // Hashing fails until AcquireContext has been called.
    EXPECT_FALSE(hasher.Hash("abc", 3, digest));
    ASSERT_TRUE(hasher.AcquireContext());
    ASSERT_TRUE(hasher.Hash("abc", 3, digest));
    const std::vector<unsigned char> first = digest;
    // A repeated call on the same hasher gives the same digest, so no state carries over between
    // calls.
    ASSERT_TRUE(hasher.Hash("abc", 3, digest));
    EXPECT_EQ(digest, first);
    ASSERT_EQ(digest.size(), 20u);
    // CertSha1Hex gives the lowercase hex form of the same digest; the raw bytes at 0 and 19 match
    // its first and last hex pairs.
    EXPECT_EQ(CertSha1Hex("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(digest[0], 0xa9);
    EXPECT_EQ(digest[19], 0x9d);
    // Empty or null input fails and leaves the earlier digest in place.
    EXPECT_FALSE(hasher.Hash("", 0, digest));
    EXPECT_FALSE(hasher.Hash(nullptr, 3, digest));
    EXPECT_EQ(digest, first);
}

}  // namespace
