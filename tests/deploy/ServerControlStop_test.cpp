// The one stop every web server goes through, on real processes: a master
// with a worker below it that ends on SIGTERM, one that ignores it, one
// whose own stop request is refused and one that takes it. Whatever the
// case the master and what it leaves behind are gone within the deadline,
// and a process id that names another program by then is left alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "deploy/ServerStop.h"
#include "platform/Process.h"
#include "platform/Spawn.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A shell "master" with one "worker" below it, both as the script's traps
// make them; ready once both ids are known.
struct FakeServer {
    pid_t master = 0;
    pid_t worker = 0;

    FakeServer(const fs::path& folder, const std::string& traps) {
        const std::string workerFile = (folder / "worker").string();
        const std::string readyFile = (folder / "ready").string();
        const std::string script = traps + "\nsleep 30 &\necho $! > " + workerFile + "\necho ok > " + readyFile +
                                   "\nwhile :; do sleep 0.05; done\n";
        master = platform::SpawnProcess({"/bin/sh", "-c", script}, {});
        for (int i = 0; i < 250 && !fs::exists(readyFile); ++i) std::this_thread::sleep_for(20ms);
        std::ifstream in(workerFile);
        in >> worker;
        // Ready once the worker runs its own program: a process is told
        // apart by its program, and a forked shell still has the shell's.
        for (int i = 0; i < 250 && platform::ProcessImagePath(worker).find("sleep") == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~FakeServer() {
        for (pid_t p : {master, worker})
            if (p > 1 && platform::IsProcessAlive(p)) ::kill(p, SIGKILL);
        if (master > 0) platform::WaitForChild(master, 5s);
    }
};

// Whether the process is still running (a zombie counts as ended).
bool Runs(pid_t pid) { return pid > 1 && platform::IsProcessAlive(pid); }

TEST(ServerStop, EndsTheMasterAndWhatItLeavesWithinTheDeadline) {
    enum class Request { None, Taken, Refused };
    struct {
        const char* name;
        std::string traps;
        Request request;
        std::chrono::milliseconds deadline;
        // Time enough for a server that ends at once; the others get the
        // whole deadline.
        bool endsEarly;
    } cases[] = {
        // The master ends on SIGTERM but leaves its worker running.
        {"exits on SIGTERM", "trap 'exit 0' TERM", Request::None, 20000ms, true},
        // Master and worker ignore SIGTERM: killed at the end.
        {"ignores SIGTERM", "trap '' TERM", Request::None, 1500ms, false},
        // Refused: not waited for, the tree is ended straight away.
        {"request refused", "trap 'exit 0' TERM", Request::Refused, 20000ms, true},
        // Taken: the master ends by itself; its worker, which ignores
        // SIGTERM, is ended from outside.
        {"request taken", "trap '' TERM\ntrap 'exit 0' USR1", Request::Taken, 1500ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot temp;
        FakeServer server(temp.path(), c.traps);
        ASSERT_TRUE(Runs(server.master));
        ASSERT_TRUE(Runs(server.worker));

        ServerStopPlan plan;
        plan.server = L"test server";
        plan.master = server.master;
        plan.deadline = c.deadline;
        std::chrono::milliseconds offered(0);
        if (c.request != Request::None) {
            plan.request = [&](std::chrono::milliseconds wait) {
                offered = wait;
                if (c.request == Request::Refused) return false;
                ::kill(server.master, SIGUSR1);
                return true;
            };
        }
        const auto start = Clock::now();
        EXPECT_NO_THROW(StopServer(plan));
        const auto took = Clock::now() - start;

        EXPECT_FALSE(Runs(server.master));
        EXPECT_FALSE(Runs(server.worker)) << "the worker the master left behind still runs";
        if (c.request != Request::None) { EXPECT_EQ(offered, c.deadline / 2); }
        // Bounded by the deadline (with ample room for a loaded machine: it
        // catches a stop that hangs, not a slow one), and a server that ends
        // at once or refuses the request does not hold up the stop; their
        // deadlines are long so that waiting out the share is what fails.
        EXPECT_LT(took, c.deadline + 10s);
        if (c.endsEarly) { EXPECT_LT(took, c.deadline / 2); }
    }
}

// A process is its id and start time, not its program: a master that execs
// another program while the stop request runs is still the server, and ended.
TEST(ServerStop, AMasterThatExecsAnotherProgramIsStillEnded) {
    TempRoot temp;
    FakeServer server(temp.path(), "trap 'exec /bin/sleep 30' USR1");
    ASSERT_TRUE(Runs(server.master));
    ServerStopPlan plan;
    plan.server = L"test server";
    plan.master = server.master;
    plan.deadline = 1500ms;
    plan.request = [&](std::chrono::milliseconds) {
        ::kill(server.master, SIGUSR1);
        return true;
    };
    EXPECT_NO_THROW(StopServer(plan));
    EXPECT_FALSE(Runs(server.master)) << "the master that exec'd survived the stop";
    EXPECT_FALSE(Runs(server.worker));
}

TEST(ServerStop, NothingRunningReturnsAtOnceAndStillAsksTheServer) {
    bool asked = false;
    ServerStopPlan plan;
    plan.server = L"test server";
    plan.deadline = 10s;
    plan.request = [&](std::chrono::milliseconds) {
        asked = true;
        return false;
    };
    const auto start = Clock::now();
    EXPECT_NO_THROW(StopServer(plan));
    EXPECT_TRUE(asked);
    EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
