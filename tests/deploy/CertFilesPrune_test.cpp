// Removal of our older certificate sets: only sets that nothing names go,
// in a real folder, never through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/Utf8Conv.h"
#include "deploy/CertSetPrune.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;

TEST(CertFilesPrune, OursByName) {
    struct Case {
        const wchar_t* file;
        const wchar_t* set;  // nullptr: not ours
    };
    const Case cases[] = {
        {L"NorvaneSSLCertificate.crt", L"NorvaneSSLCertificate"},
        {L"NorvaneSSLCertificate(12).key", L"NorvaneSSLCertificate(12)"},
        {L"a.test(3).chain.crt", L"a.test(3)"},
        {L"www.a.test.pfx", L"www.a.test"},
        {L"NorvaneSSLCertificate(0).crt", nullptr},   // we never number from 0
        {L"NorvaneSSLCertificate(01).crt", nullptr},
        {L"NorvaneSSLCertificate(x).crt", nullptr},
        {L"NorvaneSSLCertificate.crt.bak", nullptr},
        {L"server.crt", nullptr},                     // no domain name, not our default
        {L"my cert.key", nullptr},
        {L"NorvaneSSLCertificate.pem", nullptr},
    };
    for (const Case& c : cases) {
        std::wstring set;
        EXPECT_EQ(CertSetOfFileName(c.file, set), c.set != nullptr) << WideToUtf8(c.file);
        if (c.set) {
            EXPECT_EQ(set, c.set) << WideToUtf8(c.file);
        }
    }
}

class CertFilesPruneFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        conf_ = root_.path() + "srv/conf/";
        certs_ = conf_ + "sslcert/";
        backup_ = root_.path() + "opt/vantreo/Config/Backup/";
        fs::create_directories(certs_);
        fs::create_directories(backup_);
        for (const char* set : {"NorvaneSSLCertificate", "NorvaneSSLCertificate(1)", "NorvaneSSLCertificate(2)",
                                "NorvaneSSLCertificate(3)", "NorvaneSSLCertificate(4)", "a.test(1)"}) {
            for (const char* suffix : {".crt", ".key"}) root_.Write(Rel(certs_) + set + suffix, "pem\n");
        }
        root_.Write(Rel(certs_) + "a.test(1).chain.crt", "pem\n");
        // The administrator's own files.
        root_.Write(Rel(certs_) + "server.crt", "pem\n");
        root_.Write(Rel(certs_) + "NorvaneSSLCertificate(2).crt.orig", "pem\n");
        // The configuration in force names set 4 (just written) and set 1,
        // from an included file; the backup copy names set 3.
        root_.Write(Rel(conf_) + "nginx.conf", "include sites/*.conf;\n");
        root_.Write(Rel(conf_) + "sites/a.conf",
                    "ssl_certificate sslcert/NorvaneSSLCertificate(4).crt;\n"
                    "ssl_certificate_key sslcert/NorvaneSSLCertificate(4).key;\n"
                    "ssl_certificate /x/sslcert/NorvaneSSLCertificate(1).crt;\n");
        root_.Write(Rel(backup_) + "nginx.conf.1", "ssl_certificate_key sslcert/NorvaneSSLCertificate(3).key;\n");
    }

    std::string Rel(const std::string& abs) const { return abs.substr(root_.path().size()); }

    CertSetPruneRequest Request() const {
        CertSetPruneRequest r;
        r.certFolder = Utf8ToWide(certs_);
        r.keepName = L"NorvaneSSLCertificate(4)";
        r.configFolders = {Utf8ToWide(conf_)};
        r.backupFolders = {Utf8ToWide(backup_)};
        return r;
    }

    bool Exists(const std::string& name) const {
        struct stat st {};
        return ::lstat((certs_ + name).c_str(), &st) == 0;
    }

    std::vector<std::string> Left() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(certs_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempRoot root_;
    std::string conf_, certs_, backup_;
};

TEST_F(CertFilesPruneFolder, RemovesOnlySetsNothingNames) {
    const CertSetPruneResult r = PruneOldCertSets(Request());
    EXPECT_TRUE(r.done);
    const std::vector<std::string> expected{
        "NorvaneSSLCertificate(1).crt", "NorvaneSSLCertificate(1).key",      // named by the configuration
        "NorvaneSSLCertificate(2).crt.orig",                                  // another name
        "NorvaneSSLCertificate(3).crt", "NorvaneSSLCertificate(3).key",      // named by a backup copy
        "NorvaneSSLCertificate(4).crt", "NorvaneSSLCertificate(4).key",      // just written
        "server.crt"};
    EXPECT_EQ(Left(), expected);
    EXPECT_EQ(r.removed.size(), 7u);  // the default set, set 2 and the three files of a.test(1)
}

TEST_F(CertFilesPruneFolder, LinksAreNeitherFollowedNorRemoved) {
    // A link named like our file, pointing at a file elsewhere; and a link
    // of the administrator's naming an old set keeps that set.
    const std::string outside = root_.path() + "precious.key";
    root_.Write("precious.key", "secret\n");
    fs::remove(certs_ + "NorvaneSSLCertificate(2).key");
    fs::create_symlink(outside, certs_ + "NorvaneSSLCertificate(2).key");
    fs::create_symlink("sslcert/a.test(1).crt", conf_ + "current.crt");
    PruneOldCertSets(Request());
    EXPECT_TRUE(fs::is_symlink(certs_ + "NorvaneSSLCertificate(2).key"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_FALSE(Exists("NorvaneSSLCertificate(2).crt"));
    EXPECT_TRUE(Exists("a.test(1).crt") && Exists("a.test(1).key") && Exists("a.test(1).chain.crt"));

    // A certificate folder that is itself a link is not touched at all.
    fs::rename(certs_, conf_ + "real");
    fs::create_symlink(conf_ + "real", conf_ + "sslcert");
    root_.Write(Rel(conf_) + "real/NorvaneSSLCertificate(5).crt", "pem\n");
    const CertSetPruneResult r = PruneOldCertSets(Request());
    EXPECT_FALSE(r.done);
    EXPECT_TRUE(fs::exists(conf_ + "real/NorvaneSSLCertificate(5).crt"));
}

TEST_F(CertFilesPruneFolder, NothingGoesWhenUnsureOrRefusedByTheServer) {
    // The set just written is not in the folder: not the folder we wrote to.
    CertSetPruneRequest r = Request();
    r.keepName = L"NorvaneSSLCertificate(9)";
    EXPECT_FALSE(PruneOldCertSets(r).done);
    EXPECT_TRUE(Exists("NorvaneSSLCertificate.crt"));

    // The server's own test misses a set (named from somewhere not read):
    // everything comes back under its own name.
    r = Request();
    int asked = 0;
    r.stillValid = [&] {
        ++asked;
        EXPECT_FALSE(Exists("NorvaneSSLCertificate(2).crt"));
        return false;
    };
    EXPECT_FALSE(PruneOldCertSets(r).done);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(Exists("NorvaneSSLCertificate(2).crt") && Exists("a.test(1).chain.crt"));
    EXPECT_EQ(Left().size(), 15u);

    // A configuration tree that cannot be read whole keeps everything.
    r = Request();
    r.configFolders.push_back(Utf8ToWide(root_.path() + "srv/conf/locked/"));
    fs::create_directories(conf_ + "locked/inner");
    fs::permissions(conf_ + "locked", fs::perms::none);
    if (::geteuid() != 0) {
        EXPECT_FALSE(PruneOldCertSets(r).done);
        EXPECT_TRUE(Exists("NorvaneSSLCertificate.crt"));
    }
    fs::permissions(conf_ + "locked", fs::perms::owner_all);

    // A set left aside by an interrupted run goes the next time, unless it
    // is named again.
    fs::rename(certs_ + "NorvaneSSLCertificate(1).key", certs_ + ".pruning-NorvaneSSLCertificate(1).key");
    fs::rename(certs_ + "NorvaneSSLCertificate(2).key", certs_ + ".pruning-NorvaneSSLCertificate(2).key");
    EXPECT_TRUE(PruneOldCertSets(Request()).done);
    EXPECT_TRUE(Exists("NorvaneSSLCertificate(1).key"));
    EXPECT_FALSE(Exists(".pruning-NorvaneSSLCertificate(2).key"));
    EXPECT_FALSE(Exists("NorvaneSSLCertificate(2).key"));
}

}  // namespace
