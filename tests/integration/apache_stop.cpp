// Stopping a real httpd, and the same stop cut short (the stopping process
// killed) right before each signal it sends: whatever the point, no process
// of the server is left frozen, a master that got nothing goes on serving,
// one that was asked to stop ends with its children, and the server starts
// again on its ports.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "support/ApacheServer.h"
#include "support/ServerChecks.h"

namespace {

using namespace std::chrono_literals;

// The state letter of /proc/<pid>/stat ('T': stopped); 0 when it is gone.
char StateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

bool Answers(int port) {
    for (int i = 0; i < 100; ++i) {
        if (testsupport::Get("http://127.0.0.1:" + std::to_string(port) + "/").status == 200) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool AllGone(const std::vector<pid_t>& tree, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        bool left = false;
        for (pid_t p : tree) left = left || platform::IsProcessAlive(p);
        if (!left) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

struct Cut {
    const char* name;
    int beforeSignal;  // the stop is killed right before its n-th signal; 0: never
    std::chrono::milliseconds grace;
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

class ApacheStopCut : public ::testing::TestWithParam<Cut> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/apache-stop-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        chmod(folder_.c_str(), 0755);  // the workers' user must reach the site
        apache_ = std::make_unique<testsupport::ApacheServer>(folder_ + "/apache");
        // Several children, so that the stop has several to signal.
        files_ = {{"conf/httpd.conf", apache_->BaseConf() +
                                          "ServerLimit 4\nStartServers 4\nMinSpareThreads 1\nMaxSpareThreads 32\n"
                                          "MaxRequestWorkers 32\nListen 127.0.0.1:@HTTP@\n"
                                          "ServerName site.test\nDocumentRoot \"@ROOT@/htdocs\"\n"}};
        std::string why;
        ASSERT_TRUE(apache_->Start(files_, &why)) << why;
    }
    void TearDown() override {
        apache_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    std::string folder_;
    std::map<std::string, std::string> files_;
    std::unique_ptr<testsupport::ApacheServer> apache_;
};

TEST_P(ApacheStopCut, NothingFrozenAndTheServerComesBack) {
    const Cut& c = GetParam();
    const pid_t master = apache_->Pid();
    ASSERT_GT(master, 1);
    std::vector<pid_t> tree{master};
    // The workers come up shortly after the master answers.
    for (int i = 0; i < 100 && platform::ProcessDescendants(master).size() < 4; ++i) std::this_thread::sleep_for(20ms);
    for (pid_t p : platform::ProcessDescendants(master)) tree.push_back(p);
    ASSERT_GE(tree.size(), 5u);

    // The stop runs in a process of its own, which is killed as an
    // interrupted deployment would be.
    const pid_t stopper = fork();
    ASSERT_GE(stopper, 0);
    if (stopper == 0) {
        int sent = 0;
        const bool ended = platform::StopProcessTree(master, c.grace, 10s, [&](pid_t, int) {
            if (++sent == c.beforeSignal) raise(SIGKILL);
        });
        _exit(ended ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(stopper, &status, 0), stopper);
    const bool cut = WIFSIGNALED(status);
    if (!cut) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the stop reported the master still running";
    }

    for (pid_t p : tree) EXPECT_NE(StateOf(p), 'T') << "pid " << p << " was left stopped";
    if (c.beforeSignal == 1) {
        // Nothing was sent: the server goes on as it was.
        EXPECT_TRUE(platform::IsProcessAlive(master));
        EXPECT_TRUE(Answers(apache_->HttpPort()));
        return;
    }
    // The master was asked to stop: it ends with its children by itself.
    EXPECT_TRUE(AllGone(tree, 15s)) << (cut ? "cut" : "not cut");
    for (pid_t p : tree) EXPECT_NE(StateOf(p), 'T') << "pid " << p << " was left stopped";
    // Nothing holds the ports: the server starts on them again.
    std::string why;
    ASSERT_TRUE(apache_->Start(files_, &why, {apache_->HttpPort(), apache_->HttpsPort(), -1})) << why;
    EXPECT_TRUE(Answers(apache_->HttpPort()));
}

// A grace of zero sends the stop on to the children and the master again,
// so every signal of the longest stop has a case.
INSTANTIATE_TEST_SUITE_P(Points, ApacheStopCut,
                         ::testing::Values(Cut{"whole_stop", 0, 5000ms}, Cut{"before_1st", 1, 0ms},
                                           Cut{"before_2nd", 2, 0ms}, Cut{"before_3rd", 3, 0ms},
                                           Cut{"before_4th", 4, 0ms}, Cut{"before_5th", 5, 0ms},
                                           Cut{"before_6th", 6, 0ms}, Cut{"before_7th", 7, 0ms}),
                         [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

}  // namespace
