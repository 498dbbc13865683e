#include "deploy/ServerControl.h"

#include <unistd.h>

#include "common/RunLog.h"
#include "deploy/ServerStop.h"
#include "platform/Spawn.h"
#include "platform/TrustedProgram.h"

ServerCommandOutcome RunServerProgram(const std::vector<std::string>& argv, const std::string& workDir,
                                      std::chrono::milliseconds wait) {
    ServerCommandOutcome r;
    if (argv.empty()) {
        r.output = "no program to run";
        return r;
    }
    if (::access(argv.front().c_str(), X_OK) != 0) {
        r.output = "cannot run " + argv.front() + ": it is missing or not a program";
        LogError("ServerControl, %s", r.output);
        return r;
    }
    std::string why;
    if (!platform::IsTrustedProgram(argv.front(), geteuid(), &why)) {
        r.output = "refusing to run " + argv.front() + ": " + why;
        LogError("ServerControl, %s", r.output);
        return r;
    }
    platform::RunOptions options;
    options.workDir = workDir;
    options.newSession = true;
    options.leaveRunning = true;
    options.outputLimit = 65536;
    platform::CommandResult run = platform::RunCommand(argv, wait, options);
    if (!run.started) {
        r.output = "cannot start " + argv.front() + ": errno " + std::to_string(run.error);
        return r;
    }
    r.started = true;
    r.exited = run.exited;
    r.exitCode = run.exitCode;
    r.output = std::move(run.output);
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) r.output.pop_back();
    return r;
}

void EndServerProcess(int pid, std::chrono::milliseconds grace, std::chrono::milliseconds deadline) {
    ServerStopPlan plan;
    plan.server = L"server";
    plan.master = static_cast<pid_t>(pid);
    plan.deadline = deadline;
    plan.request = [](std::chrono::milliseconds) { return true; };  // asked already
    plan.requestShare = grace;
    StopServer(plan);
}
