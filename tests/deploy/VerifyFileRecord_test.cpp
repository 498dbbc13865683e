// The domain check's files in a site's folder: what the record says we made
// goes while it is still what we made; the site's own folders and files stay,
// and a file of the site's we wrote into gets its content back. The site's
// owner is a real unprivileged user making the moves between our steps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "cert/CertTrace.h"
#include "common/Utf8Conv.h"
#include "deploy/VerifyFileRecord.h"
#include "platform/DigestHex.h"
#include "support/SiteOwner.h"
#include "support/TempRoot.h"

namespace fs = std::filesystem;
using testsupport::SiteOwner;

namespace {

const std::string kProof = "c2lnbmVk\nbm9uY2U=";
const std::string kOwners = "the site's own file\n";

void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// The places a row works with: the site's folder sits in the owner's home,
// so its owner may rename or replace it.
struct Site {
    std::string home;       // the owner's
    std::string folder;     // the document root, the owner's
    std::string elsewhere;  // root's, holding an empty auth/ of its own
    std::string Auth() const { return folder + "auth"; }
    std::string File() const { return folder + "auth/auth.txt"; }
};

struct Move {
    const char* name;
    std::function<bool(const Site&)> before;   // as the owner, before the file is written
    std::function<bool(const Site&)> between;  // as the owner, after it is written, before the removal
    std::function<void(const Site&, const SiteOwner&)> check;
};

void PrintTo(const Move& m, std::ostream* os) { *os << m.name; }

const Move kMoves[] = {
    {"nothing_of_the_owners", nullptr, nullptr,
     [](const Site& s, const SiteOwner&) {
         EXPECT_FALSE(Exists(s.Auth())) << "our folder and file go";
     }},
    {"owner_made_auth_first", [](const Site& s) { return ::mkdir(s.Auth().c_str(), 0755) == 0; }, nullptr,
     [](const Site& s, const SiteOwner& pw) {
         struct stat st {};
         ASSERT_EQ(::lstat(s.Auth().c_str(), &st), 0) << "the owner's folder stays";
         EXPECT_EQ(st.st_uid, pw.uid);
         EXPECT_FALSE(Exists(s.File())) << "our file in it goes";
     }},
    {"owner_made_auth_txt_first",
     [](const Site& s) { return ::mkdir(s.Auth().c_str(), 0755) == 0 && SiteOwner::WriteFile(s.File(), kOwners, 0640); }, nullptr,
     [](const Site& s, const SiteOwner& pw) {
         struct stat st {};
         ASSERT_EQ(::lstat(s.File().c_str(), &st), 0) << "the owner's file stays";
         EXPECT_EQ(Read(s.File()), kOwners) << "with its own content back";
         EXPECT_EQ(st.st_uid, pw.uid);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
     }},
    {"owner_planted_a_link_at_auth_txt",
     [](const Site& s) {
         return ::mkdir(s.Auth().c_str(), 0755) == 0 &&
                ::symlink((s.elsewhere + "precious").c_str(), s.File().c_str()) == 0;
     },
     nullptr,
     [](const Site& s, const SiteOwner& pw) {
         struct stat st {};
         ASSERT_EQ(::lstat(s.File().c_str(), &st), 0) << "the owner's link is back";
         EXPECT_TRUE(S_ISLNK(st.st_mode));
         EXPECT_EQ(st.st_uid, pw.uid);
         EXPECT_EQ(fs::read_symlink(s.File()), fs::path(s.elsewhere + "precious"));
         EXPECT_EQ(Read(s.elsewhere + "precious"), kOwners) << "never written through";
         EXPECT_EQ(std::distance(fs::directory_iterator(s.Auth()), fs::directory_iterator()), 1);
     }},
    {"document_root_swapped_for_a_link", nullptr,
     [](const Site& s) {
         return ::rename(s.folder.c_str(), (s.home + "moved").c_str()) == 0 &&
                ::symlink(s.elsewhere.c_str(), s.folder.substr(0, s.folder.size() - 1).c_str()) == 0;
     },
     [](const Site& s, const SiteOwner&) {
         EXPECT_TRUE(fs::is_directory(s.elsewhere + "auth")) << "an empty folder elsewhere is not ours";
         // Ours is no longer where we made it: it stays rather than be
         // reached through the owner's link.
         EXPECT_EQ(Read(s.home + "moved/auth/auth.txt"), kProof);
     }},
    {"owner_replaced_our_folder", nullptr,
     [](const Site& s) {
         return ::rename(s.Auth().c_str(), (s.folder + "ours").c_str()) == 0 && ::mkdir(s.Auth().c_str(), 0755) == 0 &&
                SiteOwner::WriteFile(s.File(), kProof, 0644);
     },
     [](const Site& s, const SiteOwner& pw) {
         struct stat st {};
         ASSERT_EQ(::lstat(s.File().c_str(), &st), 0) << "the owner's file of the same content stays";
         EXPECT_EQ(st.st_uid, pw.uid);
         EXPECT_EQ(Read(s.File()), kProof);
     }},
};

class SiteOwnerMoves : public ::testing::TestWithParam<Move> {};

TEST_P(SiteOwnerMoves, NothingNotOursIsRemovedOrLeftChanged) {
    const std::optional<SiteOwner> owner = SiteOwner::Find();
    if (!owner) GTEST_SKIP() << "acting as the site's owner needs root and the user nobody";
    const Move& m = GetParam();
    TempRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string config = root.path() + "Config/";
    fs::create_directories(config);
    Site s{root.path() + "home/", root.path() + "home/site/", root.path() + "elsewhere/"};
    fs::create_directories(s.folder);
    fs::create_directories(s.elsewhere + "auth");
    Write(s.elsewhere + "precious", kOwners);
    ASSERT_EQ(::chown(s.home.c_str(), owner->uid, owner->gid), 0);
    ASSERT_EQ(::chown(s.folder.c_str(), owner->uid, owner->gid), 0);

    if (m.before) {
        ASSERT_TRUE(owner->Do([&] { return m.before(s); }));
    }
    VerifyFileRecord(Utf8ToWide(config)).Write(Utf8ToWide(s.File()), kProof);
    EXPECT_EQ(Read(s.File()), kProof) << "the gateway's check reads the proof";
    if (m.between) {
        ASSERT_TRUE(owner->Do([&] { return m.between(s); }));
    }

    VerifyFileRecord(Utf8ToWide(config)).RemoveOurs();
    m.check(s, *owner);
    // What stays is not ours: a later removal leaves it as it is too.
    VerifyFileRecord(Utf8ToWide(config)).RemoveOurs();
    m.check(s, *owner);
}

INSTANTIATE_TEST_SUITE_P(Rows, SiteOwnerMoves, ::testing::ValuesIn(kMoves),
                         [](const ::testing::TestParamInfo<Move>& info) { return std::string(info.param.name); });

// A record a killed run of an older program left names the folder and file
// by path only; the owner made them afterwards. Nothing proves them ours.
TEST(VerifyFileRecord, AnOlderRecordNamingPathsOnlyRemovesNothing) {
    TempRoot root;
    const std::string config = root.path() + "Config/";
    const std::string site = root.path() + "www/";
    Write(site + "auth/auth.txt", kProof);
    Write(config + "VerifyFiles.xml", "<config>\n<folder path=\"" + site + "auth/\"/>\n<file path=\"" + site +
                                          "auth/auth.txt\" sha256=\"" + platform::Sha256Hex(kProof.data(), kProof.size()) +
                                          "\"/>\n</config>\n");
    VerifyFileRecord(Utf8ToWide(config)).RemoveOurs();
    EXPECT_EQ(Read(site + "auth/auth.txt"), kProof);
    EXPECT_EQ(Read(config + "VerifyFiles.xml").find("auth"), std::string::npos) << "the entries are dropped";
}

// Our file changed since by someone else stays, and so does its folder; a
// link planted in auth/'s place is never written through.
TEST(VerifyFileRecord, ChangedFileStaysAndLinksAreNotFollowed) {
    TempRoot root;
    const std::string config = root.path() + "Config/";
    const std::string site = root.path() + "www/";
    fs::create_directories(site);
    fs::create_directories(config);
    VerifyFileRecord(Utf8ToWide(config)).Write(Utf8ToWide(site + "auth/auth.txt"), kProof);
    Write(site + "auth/auth.txt", kProof + " and more");
    VerifyFileRecord(Utf8ToWide(config)).RemoveOurs();
    EXPECT_EQ(Read(site + "auth/auth.txt"), kProof + " and more");

    const std::string other = root.path() + "other/";
    fs::create_directories(other);
    fs::create_directory_symlink(other, root.path() + "linked");
    // The site's folder itself may be a link of the configuration's...
    EXPECT_NO_THROW(VerifyFileRecord(Utf8ToWide(config)).Write(Utf8ToWide(root.path() + "linked/auth/auth.txt"), kProof));
    EXPECT_EQ(Read(other + "auth/auth.txt"), kProof);
    VerifyFileRecord(Utf8ToWide(config)).RemoveOurs();
    EXPECT_FALSE(Exists(other + "auth")) << "ours, made where the link led, goes";
    // ...but auth/ and the file below it are never followed.
    fs::create_directories(site + "x");
    fs::create_directory_symlink(other, site + "x/auth");
    EXPECT_ANY_THROW(VerifyFileRecord(Utf8ToWide(config)).Write(Utf8ToWide(site + "x/auth/auth.txt"), kProof));
    EXPECT_FALSE(Exists(other + "auth")) << "nothing written through a link";
}

// Missing levels of the site's folder are made and are ours too; the
// folder that existed is not.
TEST(VerifyFileRecord, FoldersMadeOnTheWayGoWhenEmpty) {
    TempRoot root;
    const std::string config = root.path() + "Config/";
    fs::create_directories(root.path() + "www");
    fs::create_directories(config);
    VerifyFileRecord(Utf8ToWide(config)).Write(Utf8ToWide(root.path() + "www/new/site/auth/auth.txt"), kProof);
    EXPECT_EQ(Read(root.path() + "www/new/site/auth/auth.txt"), kProof);
    VerifyFileRecord(Utf8ToWide(config)).RemoveOurs();
    EXPECT_FALSE(fs::exists(root.path() + "www/new"));
    EXPECT_TRUE(fs::exists(root.path() + "www"));
}

// A file an alias names sits in the alias's folder as configured: a link
// there is the configuration's and is followed, a missing folder is made
// and ours; what was there before stays, links included.
TEST(VerifyFileRecord, FileAnAliasNamesGoesInItsFolderAsConfigured) {
    TempRoot root;
    const std::string config = root.path() + "Config/";
    const std::string other = root.path() + "other/";
    fs::create_directories(config);
    fs::create_directories(other);
    fs::create_directory_symlink(other, root.path() + "verify");
    VerifyFileRecord(Utf8ToWide(config))
        .Write(Utf8ToWide(root.path() + "verify/auth.txt"), kProof, VerifyFilePlace::NamedFile);
    VerifyFileRecord(Utf8ToWide(config))
        .Write(Utf8ToWide(root.path() + "missing/proof.txt"), kProof, VerifyFilePlace::NamedFile);
    EXPECT_EQ(Read(other + "auth.txt"), kProof);
    EXPECT_EQ(Read(root.path() + "missing/proof.txt"), kProof);
    VerifyFileRecord(Utf8ToWide(config)).RemoveOurs();
    EXPECT_FALSE(Exists(other + "auth.txt"));
    EXPECT_FALSE(Exists(root.path() + "missing"));
    EXPECT_TRUE(fs::is_symlink(root.path() + "verify"));
    EXPECT_TRUE(fs::is_directory(other));
    // As a site folder's file, only auth/auth.txt is ever written.
    EXPECT_ANY_THROW(VerifyFileRecord(Utf8ToWide(config)).Write(Utf8ToWide(root.path() + "verify/auth.txt"), kProof));
}

// A program's leftovers stay while its gateway state holds a deferred issue
// (the gateway fetches the file later) and go once it does not; the next
// run writes into its own file again.
TEST(VerifyFileRecord, LeftoversOfADeferredIssueStay) {
    TempRoot root;
    const std::string config = root.path() + "Config/";
    fs::create_directories(config);
    fs::copy_file(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Trace.xml", config + "Trace.xml");
    const std::string file = root.path() + "www/auth/auth.txt";
    fs::create_directories(root.path() + "www");
    VerifyFileRecord(Utf8ToWide(config)).Write(Utf8ToWide(file), kProof);
    {
        CertTrace trace(config + "Trace.xml");
        ASSERT_TRUE(trace.Load());
        trace.SetCurStep(L"requestDeferCert");
        trace.SetSucceed(false);
    }
    RemoveVerifyLeftovers({Utf8ToWide(config)}, Utf8ToWide(config));
    EXPECT_TRUE(fs::exists(file));
    VerifyFileRecord(Utf8ToWide(config)).Write(Utf8ToWide(file), "another proof");
    {
        CertTrace trace(config + "Trace.xml");
        ASSERT_TRUE(trace.Load());
        trace.SetSucceed(true);  // issued
    }
    RemoveVerifyLeftovers({Utf8ToWide(config)}, Utf8ToWide(config));
    EXPECT_FALSE(fs::exists(root.path() + "www/auth"));
}

}  // namespace
