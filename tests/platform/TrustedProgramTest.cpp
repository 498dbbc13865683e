/*
 * Checks the trust rules for programs and folders on disk. IsTrustedProgram and IsTrustedFolder
 * refuse a path that is missing, relative, of the wrong kind, owned by another user or writable by
 * others, and the folders above it count too. A link is judged by its target. IsTrustedBelow
 * judges a path below a given top folder, taking into account what the path is used for and which
 * user the service runs as. The fixture builds a fresh tree under /tmp holding bin/nginx, with
 * modes set explicitly, and removes it after each test; each case changes one mode or owner and
 * checks the verdict and its reason.
 */
#include "platform/TrustedProgram.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class TrustedProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp creates the folder with mode 0700, so it and bin are set to 0755, which keeps
        // their modes independent of the umask and makes the tree start out trusted.
        char pattern[] = "/tmp/vantreo-trusted.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        chmod(dir_.c_str(), 0755);
        program_ = dir_ + "/bin/nginx";
        fs::create_directories(dir_ + "/bin");
        chmod((dir_ + "/bin").c_str(), 0755);
        std::ofstream(program_) << "#!/bin/sh\n";
        chmod(program_.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The running user is passed as the expected owner; why, when given, receives the reason for a
    // refusal.
    bool Trusted(std::string* why = nullptr) { return platform::IsTrustedProgram(program_, geteuid(), why); }

    std::string dir_, program_;
};

TEST_F(TrustedProgramTest, OwnFolderTreeIsTrusted) {
    std::string why;
    EXPECT_TRUE(Trusted(&why)) << why;
    // A system program is trusted for this user as well.
    EXPECT_TRUE(platform::IsTrustedProgram("/bin/sh", geteuid()));
}

TEST_F(TrustedProgramTest, WritableByOthersIsRefused) {
    const struct {
        std::string path;
        mode_t mode;
    } cases[] = {{program_, 0775}, {program_, 0757}, {dir_ + "/bin", 0777}, {dir_, 0775}};
    for (const auto& c : cases) {
        struct stat before {};
        stat(c.path.c_str(), &before);
        chmod(c.path.c_str(), c.mode);
        std::string why;
        EXPECT_FALSE(Trusted(&why)) << c.path;
        EXPECT_NE(why.find("writable by other users"), std::string::npos) << why;
        // The old mode is restored after each case, so every case changes one thing only, and the
        // final check shows the tree is trusted again.
        chmod(c.path.c_str(), before.st_mode & 07777);
    }
    EXPECT_TRUE(Trusted());
}

TEST_F(TrustedProgramTest, LinksAreJudgedByTheirTarget) {
    const std::string outside = dir_ + "/open";
    fs::create_directories(outside);
    chmod(outside.c_str(), 0777);
    std::ofstream(outside + "/real") << "#!/bin/sh\n";
    chmod((outside + "/real").c_str(), 0755);
    fs::remove(program_);
    // The link itself sits in a trusted folder, but its target lies in a 0777 folder, so the
    // target's path causes the refusal.
    fs::create_symlink(outside + "/real", program_);
    EXPECT_FALSE(Trusted());
}

TEST_F(TrustedProgramTest, OtherOwnerIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(program_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    std::string why;
    EXPECT_FALSE(Trusted(&why));
    EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
}

TEST_F(TrustedProgramTest, MissingAndRelativePathsAreRefused) {
    EXPECT_FALSE(platform::IsTrustedProgram(dir_ + "/none", geteuid()));
    // A relative path and a folder passed as a program are refused, just as a missing file is.
    EXPECT_FALSE(platform::IsTrustedProgram("bin/nginx", geteuid()));
    EXPECT_FALSE(platform::IsTrustedProgram(dir_ + "/bin", geteuid()));
}

// A folder: trusted like a program's, but never itself a folder everybody
// writes into (a sticky /tmp is fine only above it), and never a file.
TEST_F(TrustedProgramTest, FoldersAreJudgedLikePrograms) {
    const std::string sticky = dir_ + "/shared";
    fs::create_directories(sticky);
    // 01777 means world-writable with the sticky bit, like /tmp.
    chmod(sticky.c_str(), 01777);
    const struct {
        std::string path;
        bool trusted;
    } cases[] = {{dir_ + "/bin", true}, {"/tmp", false}, {sticky, false}, {program_, false}, {dir_ + "/none", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(platform::IsTrustedFolder(c.path, geteuid()), c.trusted) << c.path;
    }
    fs::create_symlink(sticky, dir_ + "/link");
    // A link to the sticky folder is judged by its target and refused.
    EXPECT_FALSE(platform::IsTrustedFolder(dir_ + "/link", geteuid()));
}

// A path below a folder found through another process: links may not lead
// out of that folder, and the server's own user may own what lies below it
// only for data, never above it and never for what runs as root.
TEST_F(TrustedProgramTest, PathsBelowAFolderAreJudgedFromThereUp) {
    const std::string top = dir_ + "/base";
    fs::create_directories(top + "/conf");
    fs::create_directories(dir_ + "/elsewhere");
    fs::create_symlink(dir_ + "/elsewhere", top + "/out");
    std::ofstream(top + "/conf/server.xml") << "<Server/>\n";
    // Without root, other stays a fixed uid that owns nothing in the tree; as root it becomes
    // nobody's uid and is made the owner of data/.
    uid_t other = 65534;
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        other = nobody->pw_uid;
        fs::create_directories(top + "/data");
        ASSERT_EQ(chown((top + "/data").c_str(), other, other), 0);
    }
    using platform::TrustUse;
    const struct {
        std::string path;
        TrustUse use;
        bool trusted;
        const char* why;
    } cases[] = {
        {top + "/conf/server.xml", TrustUse::RunAsRoot, true, ""},
        {top + "/conf/sslcert/new.key", TrustUse::ServiceData, true, ""},  // judged by conf/
        {top + "/out/sslcert", TrustUse::ServiceData, false, "outside"},
        {top + "/conf/../../x", TrustUse::ServiceData, false, ".."},
        {"/etc/passwd", TrustUse::ServiceData, false, "outside"},
    };
    // Paths that do not exist yet, such as conf/sslcert/new.key, are judged by their nearest
    // existing folder. A link leading out of top, a ".." step or a path not under top is refused,
    // with the reason naming the cause.
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(platform::IsTrustedBelow(top, c.path, c.use, other, &why), c.trusted) << c.path << ": " << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.path << ": " << why;
    }
    // A group-writable conf/ makes whatever lies below it untrusted, even for data.
    chmod((top + "/conf").c_str(), 0775);
    std::string why;
    EXPECT_FALSE(platform::IsTrustedBelow(top, top + "/conf/sslcert/", TrustUse::ServiceData, other, &why));
    EXPECT_NE(why.find("writable by other users"), std::string::npos) << why;
    chmod((top + "/conf").c_str(), 0755);

    // The rest needs root, to give data/ and later top itself to another user.
    if (geteuid() != 0) return;
    // The service user's folder: data only, and only below the top.
    EXPECT_TRUE(platform::IsTrustedBelow(top, top + "/data/ks.p12", TrustUse::ServiceData, other));
    // A data/ folder owned by the service user is accepted for ServiceData only: not for something
    // run as root, and not when the service runs as a different uid.
    EXPECT_FALSE(platform::IsTrustedBelow(top, top + "/data/ks.p12", TrustUse::RunAsRoot, other));
    EXPECT_FALSE(platform::IsTrustedBelow(top, top + "/data/ks.p12", TrustUse::ServiceData, other + 1));
    // With top owned by the service user, paths from top down are still accepted. But when conf
    // becomes the top, the service user owning the folder above it makes conf/x untrusted.
    ASSERT_EQ(chown(top.c_str(), other, other), 0);
    EXPECT_TRUE(platform::IsTrustedBelow(top, top + "/conf", TrustUse::ServiceData, other));
    EXPECT_FALSE(platform::IsTrustedBelow(top + "/conf", top + "/conf/x", TrustUse::ServiceData, other));
}

}  // namespace
