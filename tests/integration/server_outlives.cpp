// A web server started again without a supervisor outlives whatever started
// it: a stop of the renewal service, as a service manager's default stop
// does, ends every process of the service's control group, and the server,
// in a group of its own, serves on. A server adopted when it detached is
// reaped once it ends, never left a zombie, while a child that other code of
// the program waits for keeps its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "deploy/ServerStart.h"
#include "platform/ControlGroup.h"
#include "platform/Process.h"
#include "platform/Spawn.h"
#include "platform/UniqueFd.h"
#include "support/NginxServer.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool WriteTo(const std::string& path, const std::string& text) {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Polls `done` for up to `limit`: the events waited for (a process ending, a
// folder removed) happen in their own time on a busy machine.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A cgroup v2 group made for the test at the root of the hierarchy, with
// groups below it on request; all of it is removed at the end, once nothing
// runs there (groups the product made beside one of them included).
class TestGroups {
public:
    TestGroups() : mount_(platform::ControlGroupMount()) {
        if (mount_.empty()) return;
        name_ = "/vantreo-it-" + std::to_string(::getpid());
        if (::mkdir((mount_ + name_).c_str(), 0755) != 0) name_.clear();
    }
    ~TestGroups() {
        if (name_.empty()) return;
        Eventually([&] { return RemoveBelow(mount_ + name_); }, 10s);
    }
    bool Usable() const { return !name_.empty(); }
    std::string Mount() const { return mount_; }
    // A group below the test's, by name as /proc/<pid>/cgroup gives it.
    std::string Make(const std::string& leaf) const {
        const std::string name = name_ + "/" + leaf;
        return ::mkdir((mount_ + name).c_str(), 0755) == 0 ? name : std::string();
    }
    std::string Folder(const std::string& name) const { return mount_ + name; }
    // The groups right below the test's, by name.
    std::vector<std::string> Below() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const fs::directory_entry& e : fs::directory_iterator(mount_ + name_, ec))
            if (e.is_directory()) names.push_back(name_ + "/" + e.path().filename().string());
        return names;
    }

private:
    static bool RemoveBelow(const std::string& dir) {
        std::error_code ec;
        for (const fs::directory_entry& e : fs::directory_iterator(dir, ec))
            if (e.is_directory()) RemoveBelow(e.path().string());
        return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
    }

    std::string mount_;
    std::string name_;
};

// Every process of the group ended at once, as a service manager's default
// stop of a service does: cgroup.kill where the kernel has it, else SIGKILL
// to each process the group lists, until it is empty.
bool KillGroup(const std::string& folder) {
    if (fs::exists(folder + "/cgroup.kill")) return WriteTo(folder + "/cgroup.kill", "1");
    return Eventually([&] {
        std::ifstream procs(folder + "/cgroup.procs");
        bool any = false;
        for (pid_t pid; procs >> pid; any = true) ::kill(pid, SIGKILL);
        return !any;
    });
}

bool GroupEmpty(const std::string& folder) {
    std::ifstream events(folder + "/cgroup.events");
    std::string line;
    while (std::getline(events, line))
        if (line == "populated 0") return true;
    return false;
}

// A real nginx, started once as its administrator did and stopped, so that
// the product starts it again exactly as it ran, without a supervisor.
class ServerOutlives : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "run inside scripts/testns (as root)";
        char pattern[] = "/tmp/vantreo-outlive-it.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        nginx_ = std::make_unique<testsupport::NginxServer>(dir_ + "/nginx");
        std::string why;
        ASSERT_TRUE(nginx_->Start({{"conf/nginx.conf", nginx_->Conf(testsupport::kSiteTestBlock)}}, &why)) << why;
        nginx_->Stop();
        ASSERT_FALSE(testsupport::HttpAnswers(nginx_->HttpPort()));
        platform::UserLaunch launch;
        launch.program = nginx_->Root() + "nginx";
        launch.argv = {launch.program, "-p", nginx_->Root(), "-c", "conf/nginx.conf"};
        launch.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        launch.workDir = nginx_->Root();
        plan_.server = L"nginx";
        plan_.listen = {{nginx_->HttpPort()}, ListenOn::EveryPort, 20s};
        plan_.launch = launch;
        plan_.how = LaunchWait::UntilExit;
    }
    void TearDown() override {
        nginx_.reset();  // stops whichever master the pid file names
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Removed after the server has stopped, the groups made beside ours too.
    TestGroups groups_;
    std::string dir_;
    std::unique_ptr<testsupport::NginxServer> nginx_;
    ServerStartPlan plan_;
};

// The stand-in of a program of ours (the renewal service, the window): a
// process of its own in the group given starts the server through the
// product's start without a supervisor, and then either runs on, as the
// service does until it is stopped, or ends, as the window and a renewal run
// do long before the server. Ended with the test, however it ends.
class Starter {
public:
    Starter(const std::string& groupFolder, const ServerStartPlan& plan, bool runOn) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        platform::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Never holds the test runner's output: the runner waits for it.
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
            }
            pid_t server = -1;
            if (WriteTo(groupFolder + "/cgroup.procs", "0")) {
                try {
                    server = StartServer(plan).server.pid;
                } catch (const std::exception&) {
                }
            }
            (void)!::write(writeEnd.get(), &server, sizeof server);
            if (!runOn) ::_exit(0);
            for (;;) ::pause();
        }
        writeEnd.reset();
        pollfd p{readEnd.get(), POLLIN, 0};
        if (pid_ > 0 && ::poll(&p, 1, 120000) == 1) (void)!::read(readEnd.get(), &server_, sizeof server_);
    }
    ~Starter() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        platform::WaitForChild(pid_, 30s);
    }
    Starter(const Starter&) = delete;
    Starter& operator=(const Starter&) = delete;

    pid_t Pid() const { return pid_; }
    // The server it started; -1 when it did not start one.
    pid_t Server() const { return server_; }
    // Waits for it to end by itself or by the stop of its group.
    bool Ended() {
        if (pid_ <= 0 || platform::WaitForChild(pid_, 30s) != platform::WaitOutcome::Exited) return false;
        pid_ = 0;
        return true;
    }

private:
    pid_t pid_ = -1;
    pid_t server_ = -1;
};

// The stand-in of the renewal service starts nginx and runs on; its whole
// group is then ended. nginx, started by it, serves on.
TEST_F(ServerOutlives, EndingTheStartersWholeGroupLeavesTheServerServing) {
    const TestGroups& groups = groups_;
    if (!groups.Usable()) GTEST_SKIP() << "no cgroup v2 hierarchy where the test can make a group";
    const std::string service = groups.Make("service");
    ASSERT_FALSE(service.empty());
    Starter starter(groups.Folder(service), plan_, true);
    ASSERT_GT(starter.Pid(), 0);
    const pid_t server = starter.Server();
    ASSERT_GT(server, 0) << "the stand-in service did not start nginx";
    const std::optional<platform::ProcessIdentity> id = platform::IdentifyProcess(server);
    ASSERT_TRUE(id);
    ASSERT_TRUE(testsupport::HttpAnswers(nginx_->HttpPort()));
    EXPECT_NE(platform::ControlGroupOf(server), service);

    ASSERT_TRUE(KillGroup(groups.Folder(service)));
    EXPECT_TRUE(starter.Ended());
    ASSERT_TRUE(Eventually([&] { return GroupEmpty(groups.Folder(service)); }));
    EXPECT_TRUE(platform::IsSameProcess(*id)) << "the stop of its starter's group ended nginx";
    EXPECT_TRUE(testsupport::HttpAnswers(nginx_->HttpPort()));
}

// Each start leaves the server in a group of its own that outlives the
// process that made it. Five starts from five such processes, the server
// stopped in between: whoever starts next removes the group the stopped
// server left empty, so only the running server's group remains; a group
// merely named as ours is never touched.
TEST_F(ServerOutlives, GroupsLeftEmptyByEndedStartersAreRemovedByTheNextStart) {
    const TestGroups& groups = groups_;
    if (!groups.Usable()) GTEST_SKIP() << "no cgroup v2 hierarchy where the test can make a group";
    TempRoot root;  // the records of this run's groups, apart from any other's
    const std::string service = groups.Make("service");
    const std::string stranger = groups.Make("vantreo-server-1-0");
    ASSERT_FALSE(service.empty());
    ASSERT_FALSE(stranger.empty());
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        Starter starter(groups.Folder(service), plan_, false);
        ASSERT_TRUE(starter.Ended());
        const pid_t server = starter.Server();
        ASSERT_GT(server, 0) << "the starter did not start nginx";
        ASSERT_TRUE(testsupport::HttpAnswers(nginx_->HttpPort()));
        const std::string serverGroup = platform::ControlGroupOf(server);
        std::vector<std::string> left = groups.Below();
        std::erase(left, service);
        std::erase(left, stranger);
        EXPECT_EQ(left, std::vector<std::string>{serverGroup}) << "groups beside the starter's";

        ASSERT_EQ(::kill(server, SIGTERM), 0);
        ASSERT_TRUE(Eventually([&] {
            ::waitpid(server, nullptr, WNOHANG);  // where the test itself adopted it
            return !fs::exists("/proc/" + std::to_string(server));
        }));
        ASSERT_TRUE(Eventually([&] { return GroupEmpty(groups.Folder(serverGroup)); }));
    }
    EXPECT_TRUE(fs::exists(groups.Folder(stranger)));
}

// Moves the test itself into a group for the scope, and back where it was.
class RunIn {
public:
    RunIn(const TestGroups& groups, const std::string& name) : mount_(groups.Mount()) {
        before_ = platform::ControlGroupOf(::getpid());
        moved_ = !name.empty() && WriteTo(groups.Folder(name) + "/cgroup.procs", std::to_string(::getpid()));
    }
    ~RunIn() {
        if (moved_) WriteTo(mount_ + (before_ == "/" ? "" : before_) + "/cgroup.procs", std::to_string(::getpid()));
    }
    bool Moved() const { return moved_; }

private:
    std::string mount_, before_;
    bool moved_ = false;
};

// nginx detaches from the program started, and is adopted by the process
// that started it; ended from outside later, it is reaped, and the group of
// its own goes with it. Meanwhile another part of the program starts a child
// of its own and waits for it: its exit status stays its own. Once where the
// starter runs in a group of its own, once in the root group (no group made
// for the server).
TEST_F(ServerOutlives, AdoptedServerIsReapedAndOtherChildrenKeepTheirStatus) {
    const TestGroups& groups = groups_;
    for (bool inGroup : {true, false}) {
        SCOPED_TRACE(inGroup ? "starter in a group of its own" : "starter in the root group");
        if (inGroup && !groups.Usable()) continue;
        RunIn runIn(groups, inGroup ? groups.Make("runner") : std::string());
        ASSERT_EQ(runIn.Moved(), inGroup);

        // Started while the start watches for what detaches: a child of ours
        // it must leave to the code that waits for it.
        pid_t other = 0;
        std::jthread waiter;
        int otherStatus = -1;
        platform::WaitOutcome otherOutcome = platform::WaitOutcome::Failed;
        ServerStartPlan plan = plan_;
        plan.adjust = [&](platform::UserLaunch&) {
            if (other != 0) return;
            other = platform::SpawnProcess({"/bin/sh", "-c", "sleep 1; exit 7"}, {});
            waiter = std::jthread([&, pid = other] { otherOutcome = platform::WaitForChild(pid, 60s, &otherStatus); });
        };
        const StartedServer started = StartServer(plan);
        const pid_t server = started.server.pid;
        ASSERT_GT(other, 0);
        waiter.join();
        EXPECT_EQ(otherOutcome, platform::WaitOutcome::Exited);
        EXPECT_TRUE(WIFEXITED(otherStatus) && WEXITSTATUS(otherStatus) == 7) << otherStatus;

        ASSERT_TRUE(testsupport::HttpAnswers(nginx_->HttpPort()));
        EXPECT_EQ(platform::ProcessParents()[server], ::getpid()) << "nginx was not adopted";
        const std::string serverGroup = platform::ControlGroupOf(server);
        if (inGroup) {
            EXPECT_NE(serverGroup, platform::ControlGroupOf(::getpid()));
        }

        ASSERT_EQ(::kill(server, SIGTERM), 0);
        EXPECT_TRUE(Eventually([&] { return !fs::exists("/proc/" + std::to_string(server)); }))
            << "nginx was left a zombie of ours";
        if (inGroup) {
            EXPECT_TRUE(Eventually([&] { return !fs::exists(groups.Folder(serverGroup)); }))
                << "the server's empty group " << serverGroup << " was left";
        }
    }
}

}  // namespace
