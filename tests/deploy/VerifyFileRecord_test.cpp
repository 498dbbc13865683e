// The domain check's files in a site's folder: what the record says we made
// goes while it is still what we made, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cert/CertTrace.h"
#include "common/Utf8Conv.h"
#include "deploy/VerifyFileRecord.h"
#include "support/TempRoot.h"

namespace fs = std::filesystem;

namespace {

void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Case {
    const char* name;
    bool adminFolder;        // auth/ with a file of the administrator's stood there before
    bool adminFile;          // auth/auth.txt stood there before
    bool changedAfterwards;  // someone wrote the file after us
    bool folderIsLink;       // auth/ is replaced by a link to another folder holding the same file
    bool fileGoes;
    bool folderGoes;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VerifyFileRecordCase : public ::testing::TestWithParam<Case> {};

TEST_P(VerifyFileRecordCase, RemovesOnlyWhatItMadeAndIsUnchanged) {
    const Case& c = GetParam();
    TempRoot root;
    const std::string config = root.path() + "Config/";
    const std::string site = root.path() + "www/site/";
    const std::string folder = site + "auth/";
    const std::string file = folder + "auth.txt";
    fs::create_directories(config);
    fs::create_directories(site);
    if (c.adminFolder) Write(folder + "keep.txt", "the administrator's\n");
    if (c.adminFile) Write(file, "the administrator's proof\n");

    const std::string proof = "c2lnbmVk\nbm9uY2U=";
    {
        VerifyFileRecord record(Utf8ToWide(config));
        record.NoteFolders(Utf8ToWide(folder));
        fs::create_directories(folder);
        record.NoteFile(Utf8ToWide(file), proof);
    }
    Write(file, c.changedAfterwards ? proof + " and more" : proof);
    const std::string elsewhere = root.path() + "elsewhere/";
    if (c.folderIsLink) {
        Write(elsewhere + "auth.txt", proof);
        fs::remove_all(folder);
        fs::create_directory_symlink(elsewhere, site + "auth");
    }

    VerifyFileRecord(Utf8ToWide(config)).RemoveOurs();

    EXPECT_EQ(!fs::exists(fs::symlink_status(file)), c.fileGoes);
    EXPECT_EQ(!fs::exists(fs::symlink_status(site + "auth")), c.folderGoes);
    if (c.adminFolder) EXPECT_EQ(Read(folder + "keep.txt"), "the administrator's\n");
    if (c.folderIsLink) EXPECT_EQ(Read(elsewhere + "auth.txt"), proof) << "removed through a link";
    // What stays is no longer ours: a later removal leaves it too.
    VerifyFileRecord(Utf8ToWide(config)).RemoveOurs();
    EXPECT_EQ(!fs::exists(fs::symlink_status(file)), c.fileGoes);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, VerifyFileRecordCase,
    ::testing::Values(Case{"made_by_us", false, false, false, false, true, true},
                      Case{"administrators_folder_stays", true, false, false, false, true, false},
                      Case{"administrators_file_stays", true, true, false, false, false, false},
                      Case{"changed_file_and_its_folder_stay", false, false, true, false, false, false},
                      Case{"folder_turned_into_a_link", false, false, false, true, false, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Missing levels above auth/ are ours too; the site's folder that existed
// is not.
TEST(VerifyFileRecord, FoldersMadeOnTheWayGoWhenEmpty) {
    TempRoot root;
    const std::string config = root.path() + "Config/";
    fs::create_directories(config);
    fs::create_directories(root.path() + "www");
    VerifyFileRecord record(Utf8ToWide(config));
    record.NoteFolders(Utf8ToWide(root.path() + "www/new/site/auth/"));
    fs::create_directories(root.path() + "www/new/site/auth");
    record.NoteFile(Utf8ToWide(root.path() + "www/new/site/auth/auth.txt"), "proof");
    Write(root.path() + "www/new/site/auth/auth.txt", "proof");
    record.RemoveOurs();
    EXPECT_FALSE(fs::exists(root.path() + "www/new"));
    EXPECT_TRUE(fs::exists(root.path() + "www"));
}

// A program's leftovers stay while its gateway state holds a deferred issue
// (the gateway fetches the file later) and go once it does not.
TEST(VerifyFileRecord, LeftoversOfADeferredIssueStay) {
    TempRoot root;
    const std::string config = root.path() + "Config/";
    fs::create_directories(config);
    fs::copy_file(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Trace.xml", config + "Trace.xml");
    const std::string file = root.path() + "www/auth/auth.txt";
    VerifyFileRecord record(Utf8ToWide(config));
    record.NoteFolders(Utf8ToWide(root.path() + "www/auth/"));
    record.NoteFile(Utf8ToWide(file), "proof");
    Write(file, "proof");
    {
        CertTrace trace(config + "Trace.xml");
        ASSERT_TRUE(trace.Load());
        trace.SetCurStep(L"requestDeferCert");
        trace.SetSucceed(false);
    }
    RemoveVerifyLeftovers({Utf8ToWide(config)}, Utf8ToWide(config));
    EXPECT_TRUE(fs::exists(file));
    {
        CertTrace trace(config + "Trace.xml");
        ASSERT_TRUE(trace.Load());
        trace.SetSucceed(true);  // issued
    }
    RemoveVerifyLeftovers({Utf8ToWide(config)}, Utf8ToWide(config));
    EXPECT_FALSE(fs::exists(root.path() + "www/auth"));
}

}  // namespace
