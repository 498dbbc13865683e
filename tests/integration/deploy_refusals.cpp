// What a deployment refuses before the gateway is asked, so that nothing is
// issued and nothing is written: no server running, another user's process
// on the HTTPS port, and folders of the server's tree that lead elsewhere.
// Each runs the deployment driver against a real nginx and the local test
// gateway.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/NginxSandbox.h"
#include "support/TestGatewaySite.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileForTest;

class DeployRefusal : public testsupport::NginxWithGateway {
protected:
    // Every file below folder, links not followed.
    static std::vector<std::string> FilesBelow(const std::string& folder) {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            found.push_back(it->path().string());
        }
        return found;
    }
};

// A deployment needs the running server: the record the last deployment left
// in Backup.xml is for an undo of a stopped server, not for a deployment.
TEST_F(DeployRefusal, NothingListeningFailsBeforeTheGatewayIsAsked) {
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    auto first = Demo("deploy", {"site.test"}, gateway_->Url());
    ASSERT_TRUE(first.exited && first.exitCode == 0) << first.output;
    const std::string deployed = ReadFileForTest(root_ + "conf/nginx.conf");
    StopNginx();
    gateway_->ClearExchanges();

    auto run = Demo("deploy", {"site.test"}, gateway_->Url());
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("port is not listening."), std::string::npos) << run.output;
    EXPECT_TRUE(gateway_->Exchanges().empty()) << gateway_->Exchanges().front().type;
    EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), deployed);

    // The undo still finds the stopped server through the record.
    auto undo = Demo("restore", {}, gateway_->Url());
    EXPECT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
    EXPECT_TRUE(ServesPlainSite());
}

// Another user's process holds the HTTPS port while nginx serves HTTP: it is
// never taken for the server; deployment and undo name it.
TEST_F(DeployRefusal, ForeignProcessOnTheHttpsPortIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(httpsPort_));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 4) != 0) _exit(3);
        (void)!write(ready[1], "x", 1);
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder could not listen";
    close(ready[0]);
    const std::string expected = "port " + std::to_string(httpsPort_) + " is held by another process (pid " +
                                 std::to_string(holder) + ", user " + nobody->pw_name + ")";

    auto run = Demo("deploy", {"site.test"}, gateway_->Url());
    auto undo = Demo("restore", {}, gateway_->Url());
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(expected), std::string::npos) << run.output;
    EXPECT_TRUE(gateway_->Exchanges().empty());
    EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
    EXPECT_FALSE(fs::exists(root_ + "conf/sslcert"));
    EXPECT_EQ(undo.exitCode, 1) << undo.output;
    EXPECT_NE(undo.output.find(expected), std::string::npos) << undo.output;
    EXPECT_TRUE(ServesPlainSite());
}

// A folder the run writes into, made unfit before the deployment.
struct UnfitFolder {
    const char* name;
    const char* path;  // below the server's root
    bool link;         // a link to a folder outside the tree; else a regular file in its place
};

void PrintTo(const UnfitFolder& c, std::ostream* os) { *os << c.name; }

class UnfitWriteFolder : public DeployRefusal, public ::testing::WithParamInterface<UnfitFolder> {};

// A folder the run would write into leads outside the server's tree, or is
// a file: refused with the other write folders, before the gateway is asked;
// nothing appears outside the tree and the file stays as it was.
TEST_P(UnfitWriteFolder, RefusedBeforeAnythingIsWritten) {
    const UnfitFolder& c = GetParam();
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    const std::string path = root_ + c.path;
    const std::string target = base_ + "/elsewhere";
    if (!c.link) {
        fs::create_directories(fs::path(path).parent_path());
        testsupport::WriteFileForTest(path, "a file, not a folder\n");
    } else if (fs::exists(path)) {
        fs::rename(path, target);  // the server keeps reading through the link
    } else {
        fs::create_directories(target);
    }
    if (c.link) fs::create_symlink(target, path);
    const std::vector<std::string> before = FilesBelow(target);

    auto run = Demo("deploy", {"site.test"}, gateway_->Url());
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("cannot be written safely"), std::string::npos) << run.output;
    if (!c.link) EXPECT_NE(run.output.find("(it is not a folder)"), std::string::npos) << run.output;
    EXPECT_TRUE(gateway_->Exchanges().empty());
    EXPECT_TRUE(gateway_->Issued().empty());
    EXPECT_EQ(FilesBelow(target), before);
    if (!c.link) EXPECT_EQ(ReadFileForTest(path), "a file, not a folder\n");
    EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
    EXPECT_TRUE(ServesPlainSite());
}

INSTANTIATE_TEST_SUITE_P(Folders, UnfitWriteFolder,
                         ::testing::Values(UnfitFolder{"conf_linked", "conf", true},
                                           UnfitFolder{"sslcert_linked", "conf/sslcert", true},
                                           UnfitFolder{"sslcert_file", "conf/sslcert", false},
                                           UnfitFolder{"auth_file", "html/auth", false}),
                         [](const ::testing::TestParamInfo<UnfitFolder>& info) { return std::string(info.param.name); });

}  // namespace
