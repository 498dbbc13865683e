// Private folders and the machine-wide locks against the other local users:
// a tree of records tightened without following links, and lock files in a
// folder only root can write, whatever an unprivileged user does first.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/NamedLock.h"
#include "platform/PrivateTree.h"
#include "platform/UniqueFd.h"
#include "support/AsNobody.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using testsupport::AsNobody;
using testsupport::OpenAndHold;

// lstat reports a link's own mode. 07777 is returned when the path cannot be stat'ed, which no
// expectation below uses, so a missing path fails the comparison.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Gives (uid_t)-1 when the path cannot be stat'ed, which matches no expected owner.
uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Sets the process umask for the object's lifetime and puts the previous one back when it is
// destroyed.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// Files drop to 0600 and folders to 0700, but an owner-executable file keeps its execute bit (0755
// becomes 0700). The exempted manual.docx keeps 0644, and its folder stays 0755 so it can still be
// reached. Neither link is followed, so nothing outside changes.
TEST(PrivateTree, OlderStateIsTightenedWithoutFollowingLinks) {
    TempRoot root;
    const std::string config = root.path() + "app/Config/";
    root.Write("app/Config/Trace.xml", "trace");
    root.Write("app/Config/Backup/Backup.xml", "<config launch=\"...\"/>");
    root.Write("app/Config/Backup/server.xml", "keystorePass");
    root.Write("app/Config/Key/pvk.txt", "key");
    root.Write("app/Config/manual.docx", "manual");
    root.Write("outside/file", "not ours to change");
    root.Write("outside/folder/inner", "not ours either");
    for (const char* f : {"Trace.xml", "Backup/Backup.xml", "Key/pvk.txt", "manual.docx"})
        ::chmod((config + f).c_str(), 0644);
    ::chmod((config + "Backup/server.xml").c_str(), 0664);
    ::chmod((config + "Key/pvk.txt").c_str(), 0755);
    for (const std::string& d : {config, config + "Backup", config + "Key", root.path() + "outside/folder"})
        ::chmod(d.c_str(), 0755);
    ::chmod((root.path() + "outside/file").c_str(), 0644);
    ::chmod((root.path() + "outside/folder/inner").c_str(), 0644);
    fs::create_symlink(root.path() + "outside/file", config + "Backup/linked.xml");
    fs::create_symlink(root.path() + "outside/folder", config + "Linked");
    const bool asRoot = AsNobody::Possible();
    if (asRoot) {
        root.Write("app/Config/Backup/planted", "another user's");
        ::chmod((config + "Backup/planted").c_str(), 0644);
        ASSERT_EQ(::chown((config + "Backup/planted").c_str(), ::getpwnam("nobody")->pw_uid, static_cast<gid_t>(-1)), 0);
    }

    EXPECT_TRUE(platform::TightenTree(root.path() + "app/Config", {"manual.docx"}).empty());

    struct Expect {
        std::string path;
        mode_t mode;
    } expected[] = {
        {config + "Trace.xml", 0600},       {config + "Backup", 0700},
        {config + "Backup/Backup.xml", 0600}, {config + "Backup/server.xml", 0600},
        {config + "Key", 0700},             {config + "Key/pvk.txt", 0700},
        {config + "manual.docx", 0644},     {config, 0755},  // the folder itself holds the manual
        {root.path() + "outside/file", 0644}, {root.path() + "outside/folder", 0755},
        {root.path() + "outside/folder/inner", 0644},
    };
    for (const Expect& e : expected) EXPECT_EQ(ModeOf(e.path), e.mode) << e.path;
    if (asRoot) {
        EXPECT_EQ(ModeOf(config + "Backup/planted"), 0644u) << "another user's file is left alone";
    }
    EXPECT_TRUE(platform::TightenTree(root.path() + "missing", {}).empty());
}

// With umask 0, the 0700 can only come from the folder being set explicitly, not from a mask. A
// trailing slash is accepted.
TEST(PrivateTree, PrivateFolderIsExactlyOursWhateverTheUmask) {
    TempRoot root;
    ScopedUmask open(0);
    const std::string made = root.path() + "Key";
    ASSERT_TRUE(platform::MakePrivateFolder(made + "/"));
    EXPECT_EQ(ModeOf(made), 0700u);
    ::chmod(made.c_str(), 0755);
    ASSERT_TRUE(platform::MakePrivateFolder(made));
    EXPECT_EQ(ModeOf(made), 0700u) << "an older folder is tightened";

    fs::create_directories(root.path() + "elsewhere");
    ::chmod((root.path() + "elsewhere").c_str(), 0755);
    fs::create_symlink(root.path() + "elsewhere", root.path() + "Cert");
    // A link at the folder's place is refused and its target keeps 0755. A regular file there is
    // refused too.
    EXPECT_FALSE(platform::MakePrivateFolder(root.path() + "Cert/"));
    EXPECT_EQ(ModeOf(root.path() + "elsewhere"), 0755u) << "a link is not followed";
    root.Write("File", "");
    EXPECT_FALSE(platform::MakePrivateFolder(root.path() + "File"));
}

// The names every deploying program and the service take.
const char* const kLockNames[] = {"VantreoDeployment", "KestraneServiceControl", "Global\\Kestrane"};

// "Global\Kestrane" loses its 7-character prefix and becomes "Kestrane.lock"; other names just
// gain ".lock".
std::string LeafOf(const char* name) {
    std::string leaf = name;
    if (leaf.rfind("Global\\", 0) == 0) leaf.erase(0, 7);
    return leaf + ".lock";
}

// Even with umask 0, the folder is 0700 and the file 0600, owned by the effective user.
TEST(NamedLock, FolderAndFileAreRootsAloneWhateverTheUmask) {
    TempRoot root;
    ScopedUmask open(0);
    int error = -1;
    auto lock = platform::NamedLock::TryAcquire("VantreoDeployment", &error);
    ASSERT_TRUE(lock) << error;
    EXPECT_EQ(lock->path(), root.path() + "run/vantreo/VantreoDeployment.lock");
    EXPECT_EQ(ModeOf(root.path() + "run/vantreo"), 0700u);
    EXPECT_EQ(ModeOf(lock->path()), 0600u);
    EXPECT_EQ(OwnerOf(lock->path()), ::geteuid());
}

// Each move runs as nobody in the old world-writable lock folder before root takes the lock.
struct OldPlaceMove {
    const char* name;
    // Done by nobody to the lock file's old place; returns 0 when done.
    std::function<int(const std::string& oldFile)> move;
};

// What an unprivileged user could do in the old, world-writable lock folder
// no longer stops or misleads root: the locks live elsewhere. The same move
// in the new folder is refused to that user.
TEST(NamedLock, UnprivilegedMovesInTheOldPlaceDoNotStopRoot) {
    // Both running as root and the user nobody are needed to act as two different users.
    if (!AsNobody::Possible()) GTEST_SKIP() << "needs root and the user nobody";
    const OldPlaceMove moves[] = {
        {"holds the lock", [](const std::string& f) { return OpenAndHold(f, O_RDWR | O_CREAT); }},
        {"opens root's file read-only and holds it", [](const std::string& f) { return OpenAndHold(f, O_RDONLY); }},
        {"makes the file first",
         [](const std::string& f) {
             // O_EXCL makes the user the file's creator; 0 reports success, anything else is the
             // errno.
             const int fd = ::open(f.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
             return fd < 0 ? errno : (::close(fd), 0);
         }},
        {"plants a link", [](const std::string& f) { return ::symlink("/etc/passwd", f.c_str()) == 0 ? 0 : errno; }},
        {"makes a folder", [](const std::string& f) { return ::mkdir(f.c_str(), 0777) == 0 ? 0 : errno; }},
    };
    // Every move is tried against every lock name, each in a fresh TempRoot, so no move sees
    // another's leftovers.
    for (const OldPlaceMove& m : moves) {
        for (const char* name : kLockNames) {
            SCOPED_TRACE(std::string(m.name) + " " + name);
            TempRoot root;
            // The machine as it stands: a root-only /run, a /run/lock open to all.
            fs::create_directories(root.path() + "run/lock");
            ::chmod(root.path().c_str(), 0755);
            ::chmod((root.path() + "run").c_str(), 0755);
            ::chmod((root.path() + "run/lock").c_str(), 01777);
            // The old place is run/lock/<leaf>, the folder open to all that is set up just above.
            const std::string oldFile = root.path() + "run/lock/" + LeafOf(name);
            // Only the read-only move needs a file of root's to exist first. The fchmod sets 0644
            // whatever the umask took away at creation.
            if (std::string(m.name).find("root's file") != std::string::npos) {
                // As the old code made it: 0644 in the open folder.
                platform::UniqueFd made(::open(oldFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
                ::fchmod(made.get(), 0644);
            }
            // AsNobody runs the lambda as nobody, and result() is its return value.
            AsNobody user([&] { return m.move(oldFile); });
            ASSERT_EQ(user.result(), 0) << "the move itself failed";

            int error = -1;
            std::string why;
            // Whatever was left in run/lock, root still acquires the lock, and the file is root's,
            // because it lives in run/vantreo.
            auto lock = platform::NamedLock::TryAcquire(name, &error, &why);
            ASSERT_TRUE(lock) << error << " " << why;
            EXPECT_EQ(OwnerOf(lock->path()), 0u);

            // In the new folder the same user can neither make nor open the file.
            const std::string newFile = lock->path();
            // Creating fails with EACCES and opening fails, so nobody can reach into the folder.
            AsNobody again([&] {
                const int created = ::open((root.path() + "run/vantreo/planted.lock").c_str(),
                                           O_RDWR | O_CREAT | O_CLOEXEC, 0666);
                const int opened = ::open(newFile.c_str(), O_RDONLY | O_CLOEXEC);
                return created < 0 && errno == EACCES && opened < 0 ? 0 : 1;
            });
            EXPECT_EQ(again.result(), 0) << "nobody reached into the lock folder";
        }
    }
}

// Each entry leaves run/vantreo in a state a non-root user could produce, and names the words the
// refusal must contain.
struct NewFolderMove {
    const char* name;
    std::function<void(const std::string& root)> make;  // leaves run/vantreo as a user could
    const char* why;                                      // in the refusal
};

// A run/ open to all is what lets these states be made. Each one must make TryAcquire fail with
// EPERM or ELOOP, give a reason that names the folder's path, and have NamedLockFailure carry the
// same reason.
TEST(NamedLock, LockFolderThatIsNotRootsAloneIsRefusedNotFollowed) {
    if (!AsNobody::Possible()) GTEST_SKIP() << "needs root and the user nobody";
    const NewFolderMove moves[] = {
        {"another user's folder",
         [](const std::string& r) {
             // A folder made by nobody belongs to nobody, which is refused as "belongs to user".
             AsNobody user([&] { return ::mkdir((r + "run/vantreo").c_str(), 0700) == 0 ? 0 : errno; });
             EXPECT_EQ(user.result(), 0);
         },
         "belongs to user"},
        {"a link to a folder of root's",
         [](const std::string& r) {
             fs::create_directories(r + "target");
             ::chmod((r + "target").c_str(), 0700);
             // A link to a folder root owns is still refused: the lock folder itself must not be a
             // link.
             AsNobody user([&] { return ::symlink((r + "target").c_str(), (r + "run/vantreo").c_str()) == 0 ? 0 : errno; });
             EXPECT_EQ(user.result(), 0);
         },
         "symbolic link"},
        {"a world-writable folder",
         [](const std::string& r) {
             ::mkdir((r + "run/vantreo").c_str(), 0700);
             ::chmod((r + "run/vantreo").c_str(), 0777);
         },
         "written by other users"},
        {"a group-writable folder",
         [](const std::string& r) {
             ::mkdir((r + "run/vantreo").c_str(), 0700);
             ::chmod((r + "run/vantreo").c_str(), 0770);
         },
         "written by other users"},
    };
    for (const NewFolderMove& m : moves) {
        SCOPED_TRACE(m.name);
        TempRoot root;
        // A run/ other users could write to: only there could these be made.
        fs::create_directories(root.path() + "run");
        ::chmod(root.path().c_str(), 0755);
        ::chmod((root.path() + "run").c_str(), 01777);
        m.make(root.path());
        for (const char* name : kLockNames) {
            int error = 0;
            std::string why;
            EXPECT_FALSE(platform::NamedLock::TryAcquire(name, &error, &why)) << name;
            EXPECT_TRUE(error == EPERM || error == ELOOP) << error;
            EXPECT_NE(why.find(m.why), std::string::npos) << why;
            EXPECT_NE(why.find(root.path() + "run/vantreo"), std::string::npos) << why;
            EXPECT_NE(platform::NamedLockFailure(error, why).find(m.why), std::string::npos);
        }
        // If the link had been followed, the lock file would have appeared inside target.
        EXPECT_FALSE(fs::exists(root.path() + "target/VantreoDeployment.lock")) << "the link was followed";
    }
}

}  // namespace
