// Starting and stopping a server through a real runsv, as the deployment
// does: a server that binds its port and then fails, restarted by runsv
// again and again, is no start; a stop sent while runsv pauses between two
// restarts of a crashing server must not swallow the start that follows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "deploy/ServerStartJudge.h"
#include "deploy/ServerSupervisor.h"
#include "platform/Process.h"
#include "platform/RunitStatus.h"
#include "platform/Spawn.h"
#include "support/FreePort.h"
#include "support/RunitSupervisor.h"
#include "support/TestGatewaySite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::WriteFileForTest;

class SupervisedByRunsv : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runit_.ok()) << runit_.error();
        port_ = testsupport::FreePort();
        root_ = runit_.root() + "nginx/";
        for (const char* d : {"conf", "logs", "temp"}) fs::create_directories(root_ + d);
        WriteFileForTest(root_ + "conf/nginx.conf",
                         "worker_processes 1;\npid logs/nginx.pid;\nerror_log logs/error.log;\n"
                         "events { worker_connections 64; }\n"
                         "http {\n    access_log off;\n    client_body_temp_path temp/body; proxy_temp_path temp/proxy;\n"
                         "    fastcgi_temp_path temp/fastcgi; uwsgi_temp_path temp/uwsgi; scgi_temp_path temp/scgi;\n"
                         "    server { listen 127.0.0.1:" +
                             std::to_string(port_) + "; return 200 \"up\\n\"; }\n}\n");
    }

    static std::string Script(const std::string& body) { return "#!/bin/sh\nexec 2>&1\n" + body; }
    // Replaces the run script, as an administrator mends a service.
    void Run(const std::string& body) {
        const std::string run = dir_ + "/run";
        WriteFileForTest(run + ".new", Script(body));
        fs::permissions(run + ".new", fs::perms(0755));
        fs::rename(run + ".new", run);
    }
    std::string Nginx() const {
        return "/usr/sbin/nginx -p " + root_ + " -c conf/nginx.conf -g 'daemon off;'";
    }
    void AddService(const std::string& body) {
        dir_ = runit_.AddService("web", Script(body));
        supervisor_.name = dir_;
    }
    // Until runsv has started the service `runs` times.
    bool SeenRuns(int runs) {
        std::string last;
        int seen = 0;
        for (int i = 0; i < 300 && seen < runs; ++i) {
            const auto status = platform::ReadRunitStatus(dir_);
            if (status && status->Running()) {
                const std::string run(status->changed.begin(), status->changed.end());
                if (run != last) ++seen;
                last = run;
            }
            std::this_thread::sleep_for(20ms);
        }
        return seen >= runs;
    }

    RunitSupervisor runit_;
    ServerSupervisor supervisor_;
    std::string root_, dir_;
    int port_ = 0;
};

TEST_F(SupervisedByRunsv, ServerThatStaysUpIsStartedAndItsListenerIsRunsvsChild) {
    AddService("exec " + Nginx() + "\n");
    ASSERT_TRUE(SeenRuns(1));
    std::string why;
    ASSERT_TRUE(SupervisorStop(supervisor_, 0, 10s, &why)) << why;
    EXPECT_FALSE(testsupport::LoopbackPortAccepts(port_));

    StartedServer started;
    ASSERT_TRUE(SupervisorStart(supervisor_, {{port_}, ListenOn::EveryPort, 15s}, &started, &why)) << why;
    const auto status = platform::ReadRunitStatus(dir_);
    ASSERT_TRUE(status && status->Running());
    EXPECT_EQ(static_cast<pid_t>(started.listener), status->pid);
    EXPECT_EQ(started.server, platform::IdentifyProcess(status->pid));
    EXPECT_TRUE(testsupport::LoopbackPortAccepts(port_));
    EXPECT_TRUE(ServerStayedUp(started, 2s, &why)) << why;
    // runsv starts it again whenever it dies: the run watches it.
    EXPECT_EQ(started.settle, kStartSettle);
}

// The master listens for a moment, then its run script ends it and fails.
TEST_F(SupervisedByRunsv, ServerThatListensBrieflyAndFailsIsNoStart) {
    AddService("exec " + Nginx() + "\n");
    ASSERT_TRUE(SeenRuns(1));
    std::string why;
    ASSERT_TRUE(SupervisorStop(supervisor_, 0, 10s, &why)) << why;
    Run(Nginx() + " &\nsleep 0.4\nkill $!\nwait\nexit 1\n");

    StartedServer started;
    EXPECT_FALSE(SupervisorStart(supervisor_, {{port_}, ListenOn::EveryPort, 30s}, &started, &why));
    EXPECT_NE(why.find("did not stay up"), std::string::npos) << why;
    EXPECT_EQ(started.listener, 0u);
}

// A server that dies some time after each start, restarted by runsv each
// time: caught by the start when it dies at once, else by the check at the
// end of the run, which watches the same run of the same process for the
// whole settle time.
TEST_F(SupervisedByRunsv, ServerThatDiesAfterEachStartDoesNotStayUp) {
    AddService("exec " + Nginx() + "\n");
    ASSERT_TRUE(SeenRuns(1));
    for (const char* after : {"0.3", "1", "2", "3"}) {
        SCOPED_TRACE(std::string("dies after ") + after + " s");
        std::string why;
        // Stopped while runsv may be restarting it: given the time a loaded
        // machine needs.
        ASSERT_TRUE(SupervisorStop(supervisor_, 0, 30s, &why)) << why;
        // The killer outlives the exec: the main process is nginx itself.
        Run(std::string("(sleep ") + after + "; kill $$) &\nexec " + Nginx() + "\n");

        StartedServer started;
        const bool start = SupervisorStart(supervisor_, {{port_}, ListenOn::EveryPort, 30s}, &started, &why);
        const bool stayed = start && ServerStayedUp(started, started.settle, &why);
        EXPECT_FALSE(stayed) << "a server that dies after " << after << " s counted as started";
    }
}

// runsv pauses a second between restarts of a service that fails quickly,
// and reads its control pipe only then: the stop is done only once it has
// taken it in, so the start right after is not lost under it.
TEST_F(SupervisedByRunsv, StopDuringCrashLoopLeavesRunsvReadyToStartTheFixedServer) {
    AddService("sleep 0.1\nexit 1\n");
    ASSERT_TRUE(SeenRuns(2)) << "runsv does not restart the failing service";
    // The stop comes while runsv pauses after that run.
    for (int i = 0; i < 100; ++i) {
        const auto status = platform::ReadRunitStatus(dir_);
        if (status && !status->Running()) break;
        std::this_thread::sleep_for(10ms);
    }
    std::string why;
    ASSERT_TRUE(SupervisorStop(supervisor_, 0, 10s, &why)) << why;
    const auto stopped = platform::ReadRunitStatus(dir_);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->wantUp);
    EXPECT_FALSE(stopped->Running());

    Run("exec " + Nginx() + "\n");
    StartedServer started;
    ASSERT_TRUE(SupervisorStart(supervisor_, {{port_}, ListenOn::EveryPort, 15s}, &started, &why)) << why;
    EXPECT_TRUE(testsupport::LoopbackPortAccepts(port_));
    const auto status = platform::RunCommand({"/usr/bin/sv", "status", dir_}, 10s);
    EXPECT_TRUE(status.output.starts_with("run:")) << status.output;
}

}  // namespace
