// A server started again as the user it ran as (here `nobody`, by root):
// whatever another user put where its log was, the start neither blocks nor
// writes through a link; the new process holds none of our descriptors (the
// deployment lock among them) and gets the umask the old one had.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "deploy/ServerLaunch.h"
#include "platform/UniqueFd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct OutputCase {
    const char* name;
    const char* kind;  // "file", "fifo", "link"
};

class ServerLaunchAsUser : public ::testing::TestWithParam<OutputCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "run inside scripts/testns (as root)";
        nobody_ = ::getpwnam("nobody");
        ASSERT_NE(nobody_, nullptr);
        char pattern[] = "/tmp/vantreo-launch-it.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::chmod(dir_.c_str(), 0755);
        // The server's log folder is its own user's, as Tomcat's logs/ is.
        fs::create_directories(dir_ + "/logs");
        ASSERT_EQ(::chown((dir_ + "/logs").c_str(), nobody_->pw_uid, nobody_->pw_gid), 0);
    }
    void TearDown() override {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    const passwd* nobody_ = nullptr;
    std::string dir_;
    pid_t pid_ = 0;
};

TEST_P(ServerLaunchAsUser, LogNeverBlocksNorFollowsALinkAndNothingOfOursIsHeld) {
    const OutputCase& c = GetParam();
    const std::string log = dir_ + "/logs/catalina.out";
    const std::string rootsFile = dir_ + "/roots-file";
    std::ofstream(rootsFile) << "root's\n";
    const std::string kind = c.kind;
    if (kind == "file") {
        std::ofstream(log) << "";
        ASSERT_EQ(::chown(log.c_str(), nobody_->pw_uid, nobody_->pw_gid), 0);
    } else if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
    } else {
        fs::create_symlink(rootsFile, log);
    }
    // A lock of ours, as the deployment holds one while it restarts a server.
    platform::UniqueFd lock(::open((dir_ + "/held.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    platform::UniqueFd inherited(::open(rootsFile.c_str(), O_RDONLY));  // not close-on-exec
    ASSERT_TRUE(inherited);

    platform::UserLaunch l;
    l.program = "/bin/sh";
    l.argv = {"sh", "-c", "echo started; exec sleep 60"};
    l.environment = {"PATH=/usr/bin:/bin"};
    l.uid = nobody_->pw_uid;
    l.gid = nobody_->pw_gid;
    l.umask = 027;
    l.workDir = dir_ + "/logs";
    l.outputPath = log;
    // Should the start block on the FIFO, a reader lets it go after a while,
    // so that the failure shows as the time it took.
    std::jthread release([&log, kind](std::stop_token stop) {
        for (int i = 0; i < 60 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
        if (kind == "fifo" && !stop.stop_requested()) {
            const int fd = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    });
    const auto before = std::chrono::steady_clock::now();
    const LaunchOutcome r = LaunchServer(l, LaunchWait::LeaveRunning, 5s);
    const auto took = std::chrono::steady_clock::now() - before;
    release.request_stop();
    ASSERT_TRUE(r.started) << r.output;
    pid_ = r.pid;
    EXPECT_LT(took, 3s) << "the start waited on the log";

    std::this_thread::sleep_for(300ms);
    const std::string proc = "/proc/" + std::to_string(r.pid) + "/";
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator(proc + "fd")) fds.push_back(e.path().filename());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << "the server holds descriptors of ours";
    struct stat st {};
    ASSERT_EQ(::stat(proc.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody_->pw_uid);
    const std::string status = ReadAll(proc + "status");
    EXPECT_NE(status.find("Umask:\t0027"), std::string::npos) << status;

    EXPECT_EQ(ReadAll(rootsFile), "root's\n") << "written through a link";
    if (kind == "file") EXPECT_EQ(ReadAll(log), "started\n");
}

INSTANTIATE_TEST_SUITE_P(Outputs, ServerLaunchAsUser,
                         ::testing::Values(OutputCase{"regular_file", "file"}, OutputCase{"fifo", "fifo"},
                                           OutputCase{"link_to_roots_file", "link"}),
                         [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

}  // namespace
