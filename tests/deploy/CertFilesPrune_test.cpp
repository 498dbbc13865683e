// Removal of our older certificate sets: only files we recorded writing,
// unchanged and named by nothing, go, in a real folder, never through a link;
// when anything that could name one cannot be read, nothing goes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/Utf8Conv.h"
#include "deploy/CertSetPrune.h"
#include "deploy/OwnEntry.h"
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
        // Our sets, recorded as written.
        for (const char* set : {"NorvaneSSLCertificate", "NorvaneSSLCertificate(1)", "NorvaneSSLCertificate(2)",
                                "NorvaneSSLCertificate(3)", "NorvaneSSLCertificate(4)", "a.test(1)"}) {
            for (const char* suffix : {".crt", ".key"}) Ours(std::string(set) + suffix);
        }
        Ours("a.test(1).chain.crt");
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

    // Written and noted as made, as a run does.
    void Ours(const std::string& name) {
        root_.Write(Rel(certs_) + name, "pem\n");
        WrittenFile w{WrittenFile::Kind::File, certs_ + name, ContentDigest("pem\n")};
        ASSERT_TRUE(IdentifyPath(w.path, w.made));
        written_.push_back(w);
    }

    CertSetPruneRequest Request() const {
        CertSetPruneRequest r;
        r.certFolder = Utf8ToWide(certs_);
        r.keepName = L"NorvaneSSLCertificate(4)";
        r.configFolders = {Utf8ToWide(conf_)};
        r.backupFolders = {Utf8ToWide(backup_)};
        r.written = written_;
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

    std::string Content(const std::string& name) const {
        std::ifstream in(certs_ + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempRoot root_;
    std::string conf_, certs_, backup_;
    std::vector<WrittenFile> written_;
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

// Ours only as made: an entry of an older record (noted by path and
// digest alone), and a file of the same content put in place of ours since,
// stay.
TEST_F(CertFilesPruneFolder, OnlyTheFileAsMadeGoes) {
    for (WrittenFile& w : written_) {
        if (w.path == certs_ + "NorvaneSSLCertificate.crt") w.made = OwnEntry{};
    }
    root_.Write(Rel(certs_) + "new.key", "pem\n");
    fs::rename(certs_ + "new.key", certs_ + "NorvaneSSLCertificate(2).key");
    const CertSetPruneResult r = PruneOldCertSets(Request());
    EXPECT_TRUE(r.done);
    EXPECT_TRUE(Exists("NorvaneSSLCertificate.crt"));
    EXPECT_TRUE(Exists("NorvaneSSLCertificate(2).key"));
    EXPECT_FALSE(Exists("a.test(1).crt")) << "ours as made still goes";
}

TEST_F(CertFilesPruneFolder, FileInForceOutsideTheTreesKeepsWhatItNames) {
    // A snippet the server includes from elsewhere names set 2.
    root_.Write("srv/shared/tls.conf", "ssl_certificate " + certs_ + "NorvaneSSLCertificate(2).crt;\n");
    CertSetPruneRequest request = Request();
    request.configFiles = {Utf8ToWide(root_.path() + "srv/shared/tls.conf"), Utf8ToWide(root_.path() + "gone.conf")};
    const CertSetPruneResult r = PruneOldCertSets(request);
    EXPECT_TRUE(r.done);
    EXPECT_TRUE(Exists("NorvaneSSLCertificate(2).crt"));
    EXPECT_TRUE(Exists("NorvaneSSLCertificate(2).key"));
    EXPECT_FALSE(Exists("NorvaneSSLCertificate.crt"));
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

// Files that are not ours, and every way of not knowing what names a set:
// whatever the row, the others' files keep their content, and where the
// reading was not whole not one of our sets goes.
TEST_F(CertFilesPruneFolder, NotOursOrUnsureStays) {
    const char* const theirs[] = {"b.test.crt",      "b.test.key", "mail.test.crt",      "mail.test.key",
                                  "mail.test.chain.crt", "B.TEST.crt", "NorvaneSSLCertificate(7).crt",
                                  "example.test(3).pfx", "www.b.test.key"};
    for (const char* name : theirs) root_.Write(Rel(certs_) + name, "theirs\n");
    // One of ours that someone else linked to from elsewhere, and one
    // written over since.
    fs::create_hard_link(certs_ + "NorvaneSSLCertificate(2).key", root_.path() + "elsewhere.key");
    root_.Write(Rel(certs_) + "a.test(1).key", "changed\n");
    const bool root = ::geteuid() == 0;

    struct Row {
        const char* what;
        std::function<void(CertSetPruneRequest&)> setUp;
        bool removes;  // our unnamed sets go
    };
    const std::string big(4u << 20, '#');
    const Row rows[] = {
        {"no more than our own", [](CertSetPruneRequest&) {}, true},
        {"nginx variable", [&](CertSetPruneRequest&) {
             root_.Write(Rel(conf_) + "sites/x.conf", "ssl_certificate /srv/conf/sslcert/$ssl_server_name.crt;\n");
         }, false},
        {"httpd Define", [&](CertSetPruneRequest&) {
             root_.Write(Rel(conf_) + "sites/x.conf",
                         "Define CERT /srv/conf/sslcert/a.test\nSSLCertificateKeyFile \"${CERT}.key\"\n");
         }, false},
        {"variable in the folder only", [&](CertSetPruneRequest&) {
             root_.Write(Rel(conf_) + "sites/x.conf",
                         "<Connector certificateKeystoreFile=\"${catalina.base}/conf/sslcert/x.test.pfx\"/>\n"
                         "location ~ \\.(key|pem)$ { deny all; }\n");
         }, true},
        {"file over the size read", [&](CertSetPruneRequest&) { root_.Write(Rel(conf_) + "big.txt", big + "x"); },
         false},
        {"budget spent before the backups", [&](CertSetPruneRequest& r) {
             r.readBudget = fs::file_size(conf_ + "nginx.conf") + fs::file_size(conf_ + "sites/a.conf") +
                            fs::file_size(certs_ + "NorvaneSSLCertificate(2).crt.orig") + 1;
         }, false},
        {"list of backup folders unreadable", [](CertSetPruneRequest& r) { r.backupFoldersKnown = false; }, false},
        {"unreadable configuration file", [&](CertSetPruneRequest&) {
             if (!root) fs::permissions(conf_ + "sites/a.conf", fs::perms::none);
         }, root},
        {"unreadable backup folder", [&](CertSetPruneRequest&) {
             if (!root) fs::permissions(backup_, fs::perms::none);
         }, root},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const char* name : {"NorvaneSSLCertificate.crt", "NorvaneSSLCertificate.key", "a.test(1).crt",
                                 "a.test(1).chain.crt"}) {
            if (!Exists(name)) Ours(name);
        }
        CertSetPruneRequest r = Request();
        row.setUp(r);
        const CertSetPruneResult result = PruneOldCertSets(r);
        fs::permissions(conf_ + "sites/a.conf", fs::perms::owner_read | fs::perms::owner_write);
        fs::permissions(backup_, fs::perms::owner_all);
        fs::remove(conf_ + "sites/x.conf");
        fs::remove(conf_ + "big.txt");

        for (const char* name : theirs) EXPECT_EQ(Content(name), "theirs\n") << name;
        EXPECT_EQ(Content("a.test(1).key"), "changed\n");
        // The linked set stays whole.
        EXPECT_TRUE(Exists("NorvaneSSLCertificate(2).crt") && Exists("NorvaneSSLCertificate(2).key"));
        EXPECT_NE(Exists("NorvaneSSLCertificate.crt"), row.removes);
        EXPECT_NE(Exists("a.test(1).crt"), row.removes);
        EXPECT_EQ(result.done, row.removes);
        // Set 3 is named by the backup copy, set 1 by the configuration.
        EXPECT_TRUE(Exists("NorvaneSSLCertificate(3).key") && Exists("NorvaneSSLCertificate(1).key"));
        for (const auto& e : fs::directory_iterator(certs_)) {
            EXPECT_NE(e.path().filename().string().rfind(".pruning-", 0), 0u) << e.path();
        }
    }
}

}  // namespace
