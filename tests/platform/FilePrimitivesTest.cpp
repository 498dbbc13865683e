// The file primitives every layer builds on: atomic replace, whole-file
// read, digest text.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/AtomicReplace.h"
#include "platform/DigestHex.h"
#include "platform/FileKind.h"
#include "platform/FileRead.h"
#include "platform/TreeFile.h"
#include "support/TempRoot.h"

namespace {

using platform::ReplaceMode;

// AtomicReplaceFile returns a ReplaceFailure that tests true only on failure, so ASSERT_FALSE here
// means the first write succeeded and left "first\n" in conf/site.conf.
TEST(AtomicReplace, ReportsTheFailedStepAndItsError) {
    TempRoot root;
    const std::string folder = root.path() + "conf";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/site.conf";
    ASSERT_FALSE(platform::AtomicReplaceFile(file, "first\n", 0640, ReplaceMode::KeepExisting));
    std::string bytes;
    ASSERT_TRUE(platform::ReadWholeFile(file, bytes));
    EXPECT_EQ(bytes, "first\n");

    // Each case names the step the failure must report and the errno it must carry. "folder in the
    // way" aims the write at the conf folder itself, so a temporary can be made beside it but the
    // final rename onto a folder fails with EISDIR.
    struct Case {
        const char* name;
        std::string path;
        const char* step;
        int error;
    } cases[] = {
        {"missing folder", root.path() + "absent/x.conf", "create temporary", ENOENT},
        {"folder in the way", folder, "rename", EISDIR},
        {"dangling link", root.path() + "dangling", "resolve link", ENOENT},
    };
    // The link has to exist before the loop, and its target lies in a folder that was never made,
    // so following it to place the temporary gives ENOENT at "resolve link".
    ASSERT_EQ(symlink((root.path() + "nowhere/target").c_str(), (root.path() + "dangling").c_str()), 0);
    for (const Case& c : cases) {
        platform::ReplaceFailure failure = platform::AtomicReplaceFile(c.path, "x", 0644, ReplaceMode::KeepExisting);
        ASSERT_TRUE(failure) << c.name;
        EXPECT_STREQ(failure.step, c.step) << c.name;
        EXPECT_EQ(failure.error, c.error) << c.name << ": " << std::strerror(failure.error);
    }
    // Nothing was left behind by the failed attempts.
    int entries = 0;
    // Every entry has a non-empty path, so this counts all entries; the only one expected is
    // site.conf.
    for (auto& e : std::filesystem::directory_iterator(folder)) entries += !e.path().empty();
    EXPECT_EQ(entries, 1);
}

// The result of ReadWholeFile is ignored, so a failed read simply yields whatever bytes it left,
// typically nothing.
std::string Read(const std::string& path) {
    std::string bytes;
    platform::ReadWholeFile(path, bytes);
    return bytes;
}

// A write killed half-way leaves a temporary file named after its target and
// its process; the next write of that target removes it once that process is
// gone, and never one of a process still running.
TEST(AtomicReplace, LeftoversOfEndedRunsAreRemoved) {
    // Leftovers follow the pattern ".<target>.vantreo-tmp.<pid>.<suffix>". 999999999 is above the
    // Linux process-id limit, so that run can never still be going, while process 1 always exists.
    TempRoot root;
    const std::string file = root.path() + "nginx.conf";
    const std::string dead = root.path() + ".nginx.conf.vantreo-tmp.999999999.aB3dEf";
    const std::string alive = root.path() + ".nginx.conf.vantreo-tmp.1.aB3dEf";
    // Same dead process but a different target: only leftovers of the file being written are
    // swept.
    const std::string other = root.path() + ".other.conf.vantreo-tmp.999999999.aB3dEf";
    // Names of our pattern that are not what a run of ours leaves: a link, a
    // file with a second name elsewhere, a file of another user.
    const std::string link = root.path() + ".nginx.conf.vantreo-tmp.999999999.link";
    const std::string linked = root.path() + ".nginx.conf.vantreo-tmp.999999999.twin";
    const std::string foreign = root.path() + ".nginx.conf.vantreo-tmp.999999999.user";
    // The link itself is made below, pointing at `other`, so no plain file is written at its path.
    for (const std::string& p : {dead, alive, other, linked, foreign}) std::ofstream(p) << "key material";
    ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
    // The hard link raises the file's link count to two, which must keep it from being removed.
    ASSERT_EQ(::link(linked.c_str(), (root.path() + "partner").c_str()), 0);
    const bool root_user = geteuid() == 0;
    if (root_user) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }
    // The sweep happens as part of this write; by now only `dead` (and `foreign` when not root)
    // qualify.
    ASSERT_FALSE(platform::AtomicReplaceFile(file, "new", 0644, ReplaceMode::KeepExisting));
    EXPECT_EQ(Read(file), "new");
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(alive));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(Read(linked), "key material");
    EXPECT_EQ(std::filesystem::exists(foreign), root_user);
}

// Below a folder others can write to, no link is followed: not in place of a
// folder (the write fails, the target is untouched), not in place of the file
// (the link itself is replaced, its target is untouched).
TEST(TreeFile, LinksAreNeverFollowed) {
    // WriteFileBelow takes a base folder and a path relative to it, and creates missing folders on
    // the way, as "auth" is here.
    TempRoot root;
    const std::string site = root.path() + "site";
    const std::string elsewhere = root.path() + "elsewhere";
    ASSERT_EQ(mkdir(site.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    std::ofstream(elsewhere + "/target") << "precious";

    ASSERT_FALSE(platform::WriteFileBelow(site, "auth/auth.txt", "proof", 0644));
    EXPECT_EQ(Read(site + "/auth/auth.txt"), "proof");

    ASSERT_EQ(unlink((site + "/auth/auth.txt").c_str()), 0);
    // A symbolic link now sits where the file was, pointing outside the site.
    ASSERT_EQ(symlink((elsewhere + "/target").c_str(), (site + "/auth/auth.txt").c_str()), 0);
    // The write replaces the link with a regular file, which lstat confirms below, instead of
    // writing through it into elsewhere/target.
    ASSERT_FALSE(platform::WriteFileBelow(site, "auth/auth.txt", "proof 2", 0644));
    EXPECT_EQ(Read(elsewhere + "/target"), "precious");
    struct stat st {};
    ASSERT_EQ(lstat((site + "/auth/auth.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Read(site + "/auth/auth.txt"), "proof 2");

    std::filesystem::remove_all(site + "/auth");
    // Now the folder component itself is a link to elsewhere, so reaching "target" through it
    // would mean following the link.
    ASSERT_EQ(symlink(elsewhere.c_str(), (site + "/auth").c_str()), 0);
    platform::ReplaceFailure f = platform::WriteFileBelow(site, "auth/target", "proof", 0644);
    ASSERT_TRUE(f);
    EXPECT_STREQ(f.step, "refuse link");
    // As with writes, a true result means refusal; a path that does not exist is not a refusal.
    EXPECT_FALSE(platform::RemoveFileBelow(site, "missing/nothing"));
    // Removal through the linked folder is refused, so elsewhere/target keeps its bytes.
    EXPECT_TRUE(platform::RemoveFileBelow(site, "auth/target"));
    EXPECT_EQ(Read(elsewhere + "/target"), "precious");

    // A key written where another user's file stood is ours, with our mode.
    ASSERT_EQ(mkdir((site + "/ssl").c_str(), 0755), 0);
    // The old file is 0666 and, under root, owned by another user; after the write it must belong
    // to the effective user at exactly 0600, so none of the old file's owner or mode survives.
    std::ofstream(site + "/ssl/k.key") << "old";
    chmod((site + "/ssl/k.key").c_str(), 0666);
    if (geteuid() == 0) {
        ASSERT_EQ(chown((site + "/ssl/k.key").c_str(), 65534, 65534), 0);
    }
    ASSERT_FALSE(platform::WriteFileBelow(site, "ssl/k.key", "key", 0600));
    ASSERT_EQ(stat((site + "/ssl/k.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Depth 2 keeps the first two components as the base: "/srv/site" plus "auth/auth.txt". A path
// with too few components gives an empty relative part.
TEST(TreeFile, SplitBelow) {
    std::string base, relative;
    platform::SplitBelow("/srv/site/auth/auth.txt", 2, base, relative);
    EXPECT_EQ(base, "/srv/site");
    EXPECT_EQ(relative, "auth/auth.txt");
    platform::SplitBelow("/auth.txt", 2, base, relative);
    EXPECT_EQ(relative, "");
}

// Exact forces the requested mode onto an existing file: 0644 becomes 0600. KeepExisting
// afterwards keeps 0600 even though 0644 is asked for.
TEST(AtomicReplace, ExactModeTightensAnOlderLooserFile) {
    TempRoot root;
    const std::string key = root.path() + "key.pem";
    ASSERT_FALSE(platform::AtomicReplaceFile(key, "old", 0644, ReplaceMode::KeepExisting));
    ASSERT_FALSE(platform::AtomicReplaceFile(key, "secret", 0600, ReplaceMode::Exact));
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_FALSE(platform::AtomicReplaceFile(key, "again", 0644, ReplaceMode::KeepExisting));
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "an existing file keeps its mode";
}

// The optional third argument is a byte limit. 70000 bytes with a limit of 69999 fails and leaves
// the output empty instead of holding a partial read, while a limit of exactly 70000 succeeds. The
// starting "stale" shows the output is overwritten, not appended to.
TEST(FileRead, ReadsWholeFilesWithinTheLimit) {
    TempRoot root;
    root.Write("data", std::string(70000, 'z'));
    std::string bytes = "stale";
    EXPECT_TRUE(platform::ReadWholeFile(root.path() + "data", bytes));
    EXPECT_EQ(bytes, std::string(70000, 'z'));
    EXPECT_FALSE(platform::ReadWholeFile(root.path() + "data", bytes, 69999));
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(platform::ReadWholeFile(root.path() + "data", bytes, 70000));
    EXPECT_FALSE(platform::ReadWholeFile(root.path() + "missing", bytes));
    EXPECT_FALSE(platform::ReadWholeFile(root.path(), bytes)) << "a folder";
    // Files under /proc report size 0 and are read to their end all the same.
    EXPECT_TRUE(platform::ReadWholeFile("/proc/self/status", bytes));
    EXPECT_NE(bytes.find("Pid:"), std::string::npos);
}

// IsRegularFile and IsFolder follow links, so each link takes its target's kind. A dangling link,
// a fifo, a device and an empty path are neither.
TEST(FileKind, RegularFilesAndFoldersAreToldApart) {
    TempRoot root;
    root.Write("data", "x");
    const std::string dir = root.path();
    ASSERT_EQ(::mkfifo((dir + "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir + "data").c_str(), (dir + "to-data").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "missing").c_str(), (dir + "dangling").c_str()), 0);
    ASSERT_EQ(::symlink(dir.c_str(), (dir + "to-dir").c_str()), 0);
    // A link counts as what it points to.
    const struct {
        std::string path;
        bool regular;
        bool folder;
    } cases[] = {
        {dir + "data", true, false},      {dir + "to-data", true, false}, {dir, false, true},
        {dir + "to-dir", false, true},    {dir + "fifo", false, false},   {dir + "missing", false, false},
        {dir + "dangling", false, false}, {"/dev/null", false, false},    {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::IsRegularFile(c.path), c.regular) << c.path;
        EXPECT_EQ(platform::IsFolder(c.path), c.folder) << c.path;
    }
}

TEST(DigestHex, LowerCaseTwoDigitsPerByte) {
    // The bytes cover a leading zero nibble, a lone low nibble, a lone high nibble and all ones,
    // so both padding and lower case are checked.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(platform::HexLower(bytes, sizeof bytes), "000fa0ff");
    EXPECT_EQ(platform::HexLower(bytes, 0), "");
    // FIPS 180 test vector.
    EXPECT_EQ(platform::Sha1Thumbprint("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
