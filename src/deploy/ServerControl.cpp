/*
 * Runs a server's own program after checking that it exists and that it passes the trust check for
 * our effective user, then gives it only a few environment variables. RunServerProgram builds the
 * command, runs it in a new session and leaves it running when the wait ends. EndServerProcess
 * hands a process that was already asked to stop to StopServer.
 */
#include "deploy/ServerControl.h"

#include <unistd.h>

#include <string_view>

#include "common/RunLog.h"
#include "deploy/ServerStop.h"
#include "platform/Spawn.h"
#include "platform/TrustedProgram.h"

namespace {

constexpr const char* kEnvProgram = "/usr/bin/env";

}  // namespace

ServerCommandOutcome RunServerProgram(const std::vector<std::string>& argv, const std::string& workDir,
                                      std::chrono::milliseconds wait) {
    ServerCommandOutcome r;
    if (argv.empty()) {
        r.output = "no program to run";
        return r;
    }
    // access checks with the real user and group, so a program that only the effective user may
    // run is reported missing.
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
    // A server program answers us with where programs are and the locale;
    // nothing else of ours reaches it (a command given its own environment
    // through env brings what it needs; env would read a program path with
    // '=' in it as a variable).
    std::vector<std::string> command = argv;
    // Example: argv {"/usr/sbin/nginx", "-t"}, with PATH=/usr/bin, HOME=/root and LC_ALL=C set,
    // becomes {"/usr/bin/env", "-i", "PATH=/usr/bin", "LC_ALL=C", "/usr/sbin/nginx", "-t"}.
    if (argv.front() != kEnvProgram && argv.front().find('=') == std::string::npos) {
        command = {kEnvProgram, "-i"};
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string_view e(*entry);
            // An entry without '=' takes its whole text as the name.
            const std::string_view name = e.substr(0, e.find('='));
            if (name == "PATH" || name == "LANG" || name == "LANGUAGE" || name == "TZ" || name.substr(0, 3) == "LC_")
                command.emplace_back(e);
        }
        command.insert(command.end(), argv.begin(), argv.end());
    }
    platform::RunOptions options;
    options.workDir = workDir;
    options.newSession = true;
    options.leaveRunning = true;
    // What the program writes is capped at 64 KiB.
    options.outputLimit = 65536;
    platform::CommandResult run = platform::RunCommand(command, wait, options);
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
    // The request step only reports success, since the caller has asked already; grace is the
    // share of the deadline given to that step.
    plan.request = [](std::chrono::milliseconds) { return true; };  // asked already
    plan.requestShare = grace;
    StopServer(plan);
}
