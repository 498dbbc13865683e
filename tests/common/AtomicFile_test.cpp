/*
 * Checks that ReplaceFileAtomic and ReplaceSecretFileAtomic replace a file as a whole. New files
 * get the given mode (0644 when none is given), existing files keep their mode and owner except
 * under the secret variant, and a symlinked target stays a link. No temporary entry is left in the
 * folder. The failure tests run in a child through RunInChild, which may drop root, cap file size
 * or mount a small tmpfs. ExpectUnchangedAfterFailure turns the outcome into an exit code that the
 * parent expects to be 0.
 */
#include "common/AtomicFile.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "FoundationTestUtil.h"
#include "common/ExceptionEx.h"

namespace {

using namespace foundation_test;

// Counts the entries in a folder other than "." and "..", and gives 0 when the folder cannot be
// opened. Used to show that no temporary file stays beside the target.
int EntriesIn(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        closedir(d);
    }
    return n;
}

TEST(AtomicFileTest, NewFilesGetTheGivenMode) {
    TempDir dir;
    ReplaceFileAtomic(dir / "a.conf", "alpha\n");
    ReplaceFileAtomic(dir / "key.pem", "secret", 0600);
    ReplaceFileAtomic(dir / "empty", "");
    EXPECT_EQ(ReadFile(dir / "a.conf"), "alpha\n");
    EXPECT_EQ(ModeOf(dir / "a.conf"), 0644u);
    EXPECT_EQ(ModeOf(dir / "key.pem"), 0600u);
    EXPECT_TRUE(Exists(dir / "empty"));
    EXPECT_EQ(EntriesIn(dir.Path()), 3);  // no temporary file left behind
}

TEST(AtomicFileTest, ExistingFilesKeepModeAndOwner) {
    TempDir dir;
    const std::string path = dir / "server.conf";
    WriteFile(path, "old");
    chmod(path.c_str(), 0640);
    // Changing the owner needs root; as any other user, only the mode is checked.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    // For an existing file the 0600 argument does not apply: the file's earlier 0640 is what
    // remains.
    ReplaceFileAtomic(path, "new contents", 0600);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(ReadFile(path), "new contents");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
}

// A key written over an older, world-readable file must not inherit its mode.
TEST(AtomicFileTest, SecretFilesGetTheirModeOverAnOlderFile) {
    TempDir dir;
    const std::string key = dir / "site.key", fresh = dir / "new.key";
    WriteFile(key, "old key");
    chmod(key.c_str(), 0644);
    // The secret variant gives the file 0600 even though the existing file was 0644.
    ReplaceSecretFileAtomic(key, "new key");
    ReplaceSecretFileAtomic(fresh, "another key");
    EXPECT_EQ(ReadFile(key), "new key");
    EXPECT_EQ(ModeOf(key), 0600u);
    EXPECT_EQ(ModeOf(fresh), 0600u);
    EXPECT_EQ(EntriesIn(dir.Path()), 2);
}

TEST(AtomicFileTest, ALinkedTargetStaysALink) {
    TempDir dir;
    mkdir((dir / "real").c_str(), 0755);
    WriteFile(dir / "real/site.conf", "old");
    // The link target is relative, so it resolves from the folder of the link.
    ASSERT_EQ(symlink("real/site.conf", (dir / "site.conf").c_str()), 0);
    ReplaceFileAtomic(dir / "site.conf", "new");
    struct stat st {};
    ASSERT_EQ(lstat((dir / "site.conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(dir / "real/site.conf"), "new");
}

// Each failure leaves the target as it was and no temporary file behind.
// The checks run in a child, which may drop root or limit file sizes.
int ExpectUnchangedAfterFailure(const std::string& dir, const std::string& target, std::size_t size) {
    // Each exit code names one check: 1 for no exception, 2 for a message without the path, 3 for
    // changed content, 4 for extra entries. A nonzero code in the parent therefore shows which
    // check failed.
    try {
        ReplaceFileAtomic(target, std::string(size, 'n'));
        std::fprintf(stderr, "no failure reported\n");
        return 1;
    } catch (const ExceptionEx& e) {
        if (std::string(e.what()).find(target) == std::string::npos) {
            std::fprintf(stderr, "message lacks the path: %s\n", e.what());
            return 2;
        }
    }
    if (ReadFile(target) != "original") return 3;
    // The folder held only the target before the call, so any leftover temporary file makes the
    // count exceed 1.
    if (EntriesIn(dir) != 1) return 4;
    return 0;
}

TEST(AtomicFileTest, ReadOnlyFolderLeavesTheTargetUnchanged) {
    TempDir dir;
    const std::string folder = dir / "ro";
    mkdir(folder.c_str(), 0755);
    WriteFile(folder + "/t.conf", "original");
    chmod((folder + "/t.conf").c_str(), 0666);
    // The 0555 folder blocks creating a file beside a target that is itself writable. Root ignores
    // folder permissions, so the child first drops privileges and returns 10 if it cannot.
    chmod(folder.c_str(), 0555);
    int code = RunInChild([&] {
        if (!foundation_test::BecomeUnprivileged()) return 10;
        return ExpectUnchangedAfterFailure(folder, folder + "/t.conf", 10);
    });
    EXPECT_EQ(code, 0);
    chmod(folder.c_str(), 0755);
}

TEST(AtomicFileTest, FailedWriteLeavesTheTargetUnchanged) {
    TempDir dir;
    const std::string folder = dir / "limit";
    mkdir(folder.c_str(), 0755);
    WriteFile(folder + "/t.conf", "original");
    int code = RunInChild([&] {
        // Writes past 4 KiB fail in this process only.
        signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the 4096-byte limit returns an error instead of
        // killing the child. A 1 << 20 byte write is far beyond that limit.
        rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        return ExpectUnchangedAfterFailure(folder, folder + "/t.conf", 1 << 20);
    });
    EXPECT_EQ(code, 0);
}

TEST(AtomicFileTest, FullFileSystemLeavesTheTargetUnchanged) {
    TempDir dir;
    const std::string folder = dir / "tmpfs";
    mkdir(folder.c_str(), 0755);
    int code = RunInChild([&] {
        // A small private tmpfs; needs root, skipped otherwise.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
            return 77;
        WriteFile(folder + "/t.conf", "original");
        return ExpectUnchangedAfterFailure(folder, folder + "/t.conf", 1 << 20);
    });
    // The child returns 77 when it cannot set up the private mount.
    if (code == 77) GTEST_SKIP() << "cannot mount a private tmpfs here";
    EXPECT_EQ(code, 0);
}

}  // namespace
