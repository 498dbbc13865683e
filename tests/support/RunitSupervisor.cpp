#include "support/RunitSupervisor.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/Process.h"
#include "platform/Spawn.h"
#include "platform/SystemProgram.h"

RunitSupervisor::RunitSupervisor() {
    if (const char* old = getenv("VANTREO_ROOT")) savedRoot_ = old;
    char pattern[] = "/tmp/vantreo-runit-XXXXXX";
    if (!mkdtemp(pattern)) {
        error_ = "cannot create a temporary root";
        return;
    }
    root_ = std::string(pattern) + "/";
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
