// The certificate files every configurator writes: their names, contents,
// modes and owners, and that a link planted in the server's tree is never
// written through.
#include "deploy/CertFiles.h"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "cert/Pemvex.h"
#include "common/Utf8Conv.h"
#include "deploy/KeltoBase.h"
#include "support/TempRoot.h"
#include "support/TestGatewayCa.h"
#include "support/TestGatewaySite.h"

namespace {

namespace fs = std::filesystem;

// A real certificate with its two-certificate chain and a key under a pass
// phrase, as the gateway client leaves them.
struct Issue {
    // cert and key are PEM text; chain is chainPems joined in order with nothing added between
    // them, so each PEM's own ending decides where lines break.
    std::string cert, chain, key;
    std::vector<std::string> chainPems;
    // The key is generated under this phrase, and ExpectPkcs12Holds opens the keystore with it
    // after checking that another phrase fails.
    std::string pass = "brelqatuv";

    Issue() {
        // Initialization runs before the Pemvex below is constructed.
        PemvexInitialize();
        Pemvex pemvex;
        std::string publicPem;
        EXPECT_TRUE(pemvex.GenerateKeyPair(key, publicPem, pass));
        testsupport::TestGatewayCa ca;
        // The test CA signs a certificate for a.test over the public half of the generated key, so
        // the key written to disk must match it; ExpectPkcs12Holds checks that with
        // X509_check_private_key.
        cert = ca.Issue({"a.test"}, testsupport::ParsePublicKeyPem(publicPem).get());
        chainPems = ca.ChainPems();
        for (const std::string& c : chainPems) chain += c;
    }
    // The returned IssuedCert keeps a pointer to chainPems, so this Issue must outlive every view
    // made from it.
    IssuedCert View(bool certEndsWithLineFeed = true) const {
        IssuedCert i;
        i.certPem = cert;
        // Dropping the last character removes the line feed that ends the certificate PEM, which
        // lets the full-chain row check that the chain still starts on a new line.
        if (!certEndsWithLineFeed) i.certPem.remove_suffix(1);
        i.chainPem = chain;
        i.chainPems = &chainPems;
        i.keyPem = key;
        i.passPhrase = pass;
        return i;
    }
};

// A process that runs as another user where we may make one (as root),
// standing in for the server's worker; else this process.
class ServerProcess {
public:
    // Only as root is a child forked; otherwise pid_ stays -1 and Pid and Uid fall back to this
    // process and its user.
    ServerProcess() {
        if (geteuid() != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // If either drop fails the child exits with 1, so the wait below never sees the new
            // user and simply runs out.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
            pause();
            _exit(0);
        }
        // Until the child has dropped its rights, /proc shows root.
        for (int i = 0; i < 500; ++i) {
            struct stat st {};
            if (stat(("/proc/" + std::to_string(pid_)).c_str(), &st) == 0 && st.st_uid == 65534) break;
            usleep(2000);
        }
    }
    // SIGKILL ends the child's pause, and waitpid reaps it so no zombie outlives the row.
    ~ServerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Write receives this pid to find the server's user; Uid is the owner the test then expects on
    // files the server must read.
    pid_t Pid() const { return pid_ > 0 ? pid_ : getpid(); }
    uid_t Uid() const { return pid_ > 0 ? 65534 : geteuid(); }

private:
    pid_t pid_ = -1;
};

// suffix is appended to "a.test"; mode is compared with the file's permission bits.
struct Expected {
    const char* suffix;
    unsigned mode;
    bool server;  // owned by the server's user
};

// removed lists files planted before the write that RemoveUnused must delete, for example the
// PKCS#12 row's leftover .crt and .chain.crt.
struct Row {
    const char* name;
    CertFileForm form;
    bool certEndsWithLineFeed;
    std::vector<Expected> files;
    std::vector<const char*> removed;  // left from an earlier run, gone afterwards
};

// The PKCS#12 opens with the pass phrase and holds the key of the
// certificate and the whole chain.
void ExpectPkcs12Holds(const std::string& der, const Issue& issue) {
    // d2i_PKCS12 advances the pointer it is given, so a copy is passed and der stays untouched.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(p12, nullptr);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // A wrong phrase has to fail before the right one is tried, showing the keystore is really
    // protected.
    EXPECT_EQ(PKCS12_parse(p12, "wrong", &key, &cert, &ca), 0);
    ASSERT_EQ(PKCS12_parse(p12, issue.pass.c_str(), &key, &cert, &ca), 1);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    EXPECT_EQ(testsupport::X509ToPem(cert), issue.cert);
    ASSERT_NE(ca, nullptr);
    // The CA entries must number as many as the chain PEMs, so no chain certificate is dropped.
    EXPECT_EQ(sk_X509_num(ca), static_cast<int>(issue.chainPems.size()));
    // PKCS12_parse hands ownership of key, certificate and stack to the caller, so each is freed
    // here.
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    PKCS12_free(p12);
}

TEST(CertFiles, EachFormAsATable) {
    const Issue issue;
    const Row rows[] = {
        {"full_chain", CertFileForm::FullChain, true, {{".crt", 0644, false}, {".key", 0600, true}}, {".chain.crt"}},
        {"full_chain_certificate_without_line_feed", CertFileForm::FullChain, false,
         {{".crt", 0644, false}, {".key", 0600, true}}, {".chain.crt"}},
        {"separate_chain", CertFileForm::SeparateChain, true,
         {{".crt", 0644, false}, {".chain.crt", 0644, false}, {".key", 0600, true}}, {}},
        {"pkcs12", CertFileForm::Pkcs12, true, {{".pfx", 0600, true}}, {".crt", ".chain.crt"}},
    };
    // Each row gets a fresh TempRoot, so files left by one form cannot satisfy the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempRoot temp;
        const std::string dir = temp.path() + "srv/conf/sslcert/";
        fs::create_directories(temp.path() + "srv/conf");
        for (const char* old : row.removed) temp.Write(std::string("srv/conf/sslcert/a.test") + old, "old\n");
        // A link in place of every file: replaced, what it points to untouched.
        temp.Write("elsewhere/target", "theirs\n");
        // For every file the row expects, a symlink to elsewhere/target stands where that file
        // will be written.
        for (const Expected& e : row.files) {
            fs::create_directories(dir);
            fs::create_symlink(temp.path() + "elsewhere/target", dir + "a.test" + e.suffix);
        }

        // Made per row, so as root a new worker child is forked and killed each time.
        const ServerProcess server;
        const CertFiles files(Utf8ToWide(dir), L"a.test", row.form);
        const IssuedCert issued = issue.View(row.certEndsWithLineFeed);
        files.Write(issued, 2, server.Pid());
        files.RemoveUnused(2);

        // The target keeping its text shows the link was replaced rather than written through.
        EXPECT_EQ(testsupport::ReadFileForTest(temp.path() + "elsewhere/target"), "theirs\n");
        std::map<std::string, std::string> written;
        for (const Expected& e : row.files) {
            const std::string path = dir + "a.test" + e.suffix;
            struct stat st {};
            // lstat does not follow a link, so a link left in place would fail the regular-file
            // check below.
            ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
            // Masking with 07777 keeps the permission bits plus the setuid, setgid and sticky
            // bits, so an extra bit would also fail, for example 0600 versus 04600.
            EXPECT_EQ(st.st_mode & 07777, e.mode) << path;
            // Files the server reads (the key or keystore) belong to the server's user; the others
            // belong to the test's own user.
            EXPECT_EQ(st.st_uid, e.server ? server.Uid() : geteuid()) << path;
            written[e.suffix] = testsupport::ReadFileForTest(path);
        }
        for (const char* old : row.removed) EXPECT_FALSE(fs::exists(dir + "a.test" + old)) << old;

        switch (row.form) {
            case CertFileForm::FullChain: {
                // The chain starts on a line of its own either way.
                const std::string cert = issue.cert.substr(0, issue.cert.size() - 1) + "\n";
                EXPECT_EQ(written[".crt"], cert + issue.chain);
                EXPECT_EQ(written[".key"], issue.key);
                EXPECT_EQ(Utf8ToWide(dir + "a.test.crt"), files.CertPath());
                EXPECT_EQ(Utf8ToWide(dir + "a.test.key"), files.KeyPath());
                break;
            }
            case CertFileForm::SeparateChain:
                EXPECT_EQ(written[".crt"], issue.cert);
                EXPECT_EQ(written[".chain.crt"], issue.chain);
                EXPECT_EQ(written[".key"], issue.key);
                EXPECT_EQ(Utf8ToWide(dir + "a.test.chain.crt"), files.ChainPath());
                break;
            case CertFileForm::Pkcs12:
                ExpectPkcs12Holds(written[".pfx"], issue);
                EXPECT_EQ(Utf8ToWide(dir + "a.test.pfx"), files.CertPath());
                // The PKCS#12 keystore carries the key inside it, so no separate key path exists.
                EXPECT_EQ(files.KeyPath(), L"");
                break;
        }

        // A link in place of the folder: nothing is written where it leads.
        fs::remove_all(dir);
        fs::create_directories(temp.path() + "other");
        fs::create_symlink(temp.path() + "other", temp.path() + "srv/conf/sslcert");
        // Write must refuse when the folder itself is a link, and the folder it points to must
        // stay empty.
        EXPECT_THROW(files.Write(issued, 2, server.Pid()), std::exception);
        EXPECT_TRUE(fs::is_empty(temp.path() + "other"));
    }
}

TEST(CertFiles, NoKeystoreFromAKeyThePassPhraseDoesNotOpen) {
    const Issue issue;
    IssuedCert issued = issue.View();
    // A phrase that cannot open the key must stop the keystore from being made, leaving no .pfx
    // behind.
    issued.passPhrase = "not it";
    TempRoot temp;
    const CertFiles files(Utf8ToWide(temp.path()), L"a.test", CertFileForm::Pkcs12);
    EXPECT_THROW(files.Write(issued, 1, 0), std::exception);
    EXPECT_FALSE(fs::exists(temp.path() + "a.test.pfx"));
}

TEST(CertFiles, NamesAsATable) {
    struct NameRow {
        const char* name;
        std::wstring base;
        std::vector<std::wstring> inUse;
        std::wstring unique;
    };
    const NameRow rows[] = {
        {"free", L"a.test", {L"ssl_certificate b.test.crt;"}, L"a.test"},
        {"certificate_and_next_key_in_use", L"a.test",
         {L"ssl_certificate \"x/a.test.crt\";", L"ssl_certificate_key x/a.test(1).key;"}, L"a.test(2)"},
        {"chain_file_in_use", L"a.test", {L"SSLCertificateChainFile /s/a.test.chain.crt"}, L"a.test(1)"},
        {"keystores_in_use", L"a.test", {L"/t/conf/sslcert/a.test.pfx", L"/t/conf/sslcert/a.test(1).pfx"},
         L"a.test(2)"},
    };
    for (const NameRow& row : rows) {
        // The base is kept when no in-use line names any of its files; otherwise the first free
        // "(n)" is taken, for example a.test.crt and a.test(1).key in use give a.test(2), and a
        // quoted path counts too.
        EXPECT_EQ(UniqueCertName(row.base, row.inUse), row.unique) << row.name;
    }
    EXPECT_EQ(CertBaseName({L"shop.test"}), L"shop.test");
    // No name, several names, or a name with a path part all fall back to the default certificate
    // name.
    for (const SiteAddrList& many : {SiteAddrList{}, SiteAddrList{L"a.test", L"b.test"}, SiteAddrList{L"../x"}}) {
        EXPECT_EQ(CertBaseName(many), KeltoBase::kDefaultCertName);
    }
}

}  // namespace
