/*
 * Sets up a throwaway runit tree for tests. The constructor makes a temporary root, points
 * VANTREO_ROOT at it and spawns runsvdir over its etc/service folder; a failure is recorded in
 * error_ rather than thrown. AddService places a run script under etc/sv and links its folder into
 * etc/service, the folder runsvdir scans. The destructor undoes the constructor: it stops runsvdir
 * and anything left below it, deletes the root and restores the previous VANTREO_ROOT.
 * MasterUnderRunsv and RestartedUnderRunsv read a pid file and the process table to tell whether a
 * master runs under runsv and whether a restart replaced it.
 */
#include "support/RunitSupervisor.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/Spawn.h"
#include "platform/SystemProgram.h"
#include "support/TestGatewaySite.h"

RunitSupervisor::RunitSupervisor() {
    // Saved before the setenv below, so the destructor can put back exactly what was there, or
    // unset the variable if nothing was.
    if (const char* old = getenv("VANTREO_ROOT")) savedRoot_ = old;
    char pattern[] = "/tmp/vantreo-runit-XXXXXX";
    if (!mkdtemp(pattern)) {
        error_ = "cannot create a temporary root";
        return;
    }
    root_ = std::string(pattern) + "/";
    // Set only after mkdtemp succeeded; on that early return root_ stays empty, so the destructor
    // deletes nothing.
    setenv("VANTREO_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "etc/service");
    std::filesystem::create_directories(root_ + "etc/sv");

    std::string runsvdir = platform::FindSystemProgram("runsvdir");
    if (runsvdir.empty()) {
        error_ = "runsvdir is not installed";
        return;
    }
    platform::SpawnOptions options;
    options.newSession = true;
    int error = 0;
    runsvdir_ = platform::SpawnProcess({runsvdir, "-P", root_ + "etc/service"}, options, &error);
    if (runsvdir_ < 0) error_ = "runsvdir did not start: " + std::to_string(error);
}

RunitSupervisor::~RunitSupervisor() {
    if (runsvdir_ > 0) {
        // Taken before the HUP: once runsvdir has exited, its children are reparented, and this
        // list is how the sweep below still finds them.
        std::vector<pid_t> tree = platform::ProcessDescendants(runsvdir_);
        // HUP: runsvdir sends TERM to every runsv (which stop their services) and exits.
        kill(runsvdir_, SIGHUP);
        if (platform::WaitForChild(runsvdir_, std::chrono::seconds(10)) != platform::WaitOutcome::Exited) {
            kill(runsvdir_, SIGKILL);
            platform::WaitForChild(runsvdir_, std::chrono::seconds(5));
        }
        for (pid_t pid : tree)
            if (platform::IsProcessAlive(pid)) platform::TerminateProcessTree(pid, std::chrono::seconds(2));
    }
    if (!root_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    if (savedRoot_) setenv("VANTREO_ROOT", savedRoot_->c_str(), 1);
    else unsetenv("VANTREO_ROOT");
}

std::string RunitSupervisor::AddService(const std::string& name, const std::string& runScript) const {
    const std::string dir = root_ + "etc/sv/" + name;
    std::filesystem::create_directories(dir);
    testsupport::WriteFileForTest(dir + "/run", runScript);
    ::chmod((dir + "/run").c_str(), 0755);
    std::filesystem::create_symlink(dir, root_ + "etc/service/" + name);
    return dir;
}

pid_t MasterUnderRunsv(const std::string& pidFile, pid_t* runsv, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // An empty or non-numeric pid file gives 0, so polling goes on until the wait runs out;
        // with the default zero wait there is exactly one check.
        const pid_t master = static_cast<pid_t>(std::atol(testsupport::ReadFileForTest(pidFile).c_str()));
        const auto parents = platform::ProcessParents();
        const auto it = parents.find(master);
        // The master counts only when its parent's executable path ends in /runsv, so a master
        // still held by a starter or reparented elsewhere is not accepted yet.
        if (master > 0 && it != parents.end() && platform::ProcessImagePath(it->second).ends_with("/runsv")) {
            *runsv = it->second;
            return master;
        }
        if (std::chrono::steady_clock::now() >= until) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

::testing::AssertionResult RestartedUnderRunsv(const std::string& pidFile, pid_t runsv, pid_t before, pid_t* now) {
    pid_t parent = 0;
    *now = MasterUnderRunsv(pidFile, &parent);
    if (*now == 0) return ::testing::AssertionFailure() << "the master " << pidFile << " names is not under runsv";
    if (*now == before) return ::testing::AssertionFailure() << "the master " << before << " was not restarted";
    if (parent != runsv) return ::testing::AssertionFailure() << "runsv " << runsv << " was replaced by " << parent;
    return ::testing::AssertionSuccess();
}
