// The shared pieces of a server restart and of files holding a server's
// secret: modes, owners, links, and the bounded waits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Utf8Conv.h"
#include "deploy/ConfigCommit.h"
#include "deploy/ServerFiles.h"
#include "deploy/ServerWait.h"
#include "platform/Spawn.h"
#include "platform/UniqueFd.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat reports a link's own mode rather than its target's, and the 07777 mask keeps the
// permission, setuid, setgid and sticky bits but drops the file-type bits, so a result compares
// directly with values such as 0600u.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// WriteServerSecretFile makes the missing sslcert folder itself, and the file ends up 0600
// whatever the process umask is.
TEST(ServerFiles, SecretFilesAreNeverOpenToOthersNorWrittenThroughLinks) {
    TempRoot temp;
    const std::string root = temp.path() + "srv/";
    fs::create_directories(root + "conf");
    std::ofstream(root + "conf/server.xml") << "old";
    ::chmod((root + "conf/server.xml").c_str(), 0644);

    WriteServerSecretFile(root + "conf/sslcert/a.pfx", 2, "keystore", getpid());
    EXPECT_EQ(Read(root + "conf/sslcert/a.pfx"), "keystore");
    EXPECT_EQ(ModeOf(root + "conf/sslcert/a.pfx"), 0600u);

    // Each call builds its own ConfigCommit rooted at root and commits it right away, so every
    // replacement starts from a fresh commit object.
    auto replaceConfig = [&](const std::string& name, const std::string& bytes) {
        ConfigCommit commit({Utf8ToWide(root)});
        commit.AddInTree(Utf8ToWide(root + "conf/" + name), bytes, ConfigHoldingSecretRule(2));
        commit.Commit();
    };
    replaceConfig("server.xml", "new");
    EXPECT_EQ(Read(root + "conf/server.xml"), "new");
    // The file was 0644 before; under the secret rule the replacement drops the others' read bit,
    // which gives 0640.
    EXPECT_EQ(ModeOf(root + "conf/server.xml"), 0640u);
    ::chmod((root + "conf/server.xml").c_str(), 0600);
    replaceConfig("server.xml", "newer");
    // A mode already tighter than 0640 is kept as it is and is not widened back to 0640.
    EXPECT_EQ(ModeOf(root + "conf/server.xml"), 0600u);

    // A link in place of the file or of a folder below the root: refused, and
    // what it points to stays as it was (also a link that stays inside).
    std::ofstream(temp.path() + "elsewhere") << "theirs";
    std::ofstream(root + "conf/inside.xml") << "ours";
    fs::remove(root + "conf/server.xml");
    fs::create_symlink(temp.path() + "elsewhere", root + "conf/server.xml");
    // The link points outside the root, so the commit throws and the outside file keeps "theirs".
    EXPECT_THROW(replaceConfig("server.xml", "x"), std::exception);
    fs::remove(root + "conf/server.xml");
    fs::create_symlink(root + "conf/inside.xml", root + "conf/server.xml");
    // A link whose target lies inside the tree is refused as well, and inside.xml still holds
    // "ours".
    EXPECT_THROW(replaceConfig("server.xml", "x"), std::exception);
    EXPECT_EQ(Read(root + "conf/inside.xml"), "ours");
    fs::create_directories(temp.path() + "other");
    fs::create_symlink(temp.path() + "other", root + "conf/linked");
    // A linked folder on the way to the secret file is refused before anything is written, so
    // other/ gets no a.pfx.
    EXPECT_THROW(WriteServerSecretFile(root + "conf/linked/a.pfx", 2, "k", 0), std::exception);
    EXPECT_EQ(Read(temp.path() + "elsewhere"), "theirs");
    EXPECT_FALSE(fs::exists(temp.path() + "other/a.pfx"));
    // A missing configuration file is not made up.
    EXPECT_THROW(replaceConfig("none.xml", "x"), std::exception);
    EXPECT_FALSE(fs::exists(root + "conf/none.xml"));
}

TEST(ServerWait, ProcessEndAndListener) {
    pid_t child = platform::SpawnProcess({"/bin/sleep", "0.3"}, {});
    ASSERT_GT(child, 0);
    platform::ReapInBackground(child);
    // The child sleeps 0.3 s, so a wait of zero finds it still running, and a 10 s wait outlasts
    // it.
    EXPECT_FALSE(WaitForProcessEnd(static_cast<std::uint32_t>(child), 0ms));
    EXPECT_TRUE(WaitForProcessEnd(static_cast<std::uint32_t>(child), 10s));
    // An id of 0 counts as already ended, even with no wait at all.
    EXPECT_TRUE(WaitForProcessEnd(0, 0ms));

    platform::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads that port
    // back.
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    std::uint32_t listener = 0;
    // Bound but not listening yet; then listening.
    EXPECT_FALSE(ListenerOf(port, listener));
    EXPECT_EQ(listener, 0u);
    ASSERT_EQ(::listen(s.get(), 4), 0);
    EXPECT_TRUE(ListenerOf(port, listener));
    // Once the socket listens, the process reported is this test process.
    EXPECT_EQ(listener, static_cast<std::uint32_t>(getpid()));
    // Port 0 and port 70000 lie outside 1 to 65535, and both give false.
    EXPECT_FALSE(ListenerOf(0, listener));
    EXPECT_FALSE(ListenerOf(70000, listener));
}

}  // namespace
