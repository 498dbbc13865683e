/*
 * Runs a supervisor's tool, located by FindSystemProgram, with a time bound, and turns a failed
 * result into a one-line reason.
 */
#include "deploy/SupervisorTool.h"

#include "platform/SystemProgram.h"

platform::CommandResult RunSupervisorTool(const char* tool, std::vector<std::string> args,
                                          std::chrono::milliseconds wait) {
    const std::string program = platform::FindSystemProgram(tool);
    if (program.empty()) {
        platform::CommandResult none;
        none.output = std::string(tool) + " is not installed";
        return none;
    }
    // The found program's path becomes argv[0], ahead of the caller's arguments.
    args.insert(args.begin(), program);
    return platform::RunCommand(args, wait);
}

bool SupervisorToolSucceeded(const platform::CommandResult& r, const std::string& what, std::string* why) {
    // Only a run that started, exited and returned 0 counts as success.
    if (r.started && r.exited && r.exitCode == 0) return true;
    if (why) {
        std::string out = r.output;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        // Trailing line ends are stripped from the output; a nonzero exit quotes at most 600
        // characters of it.
        if (!r.started) *why = what + " could not be run: " + out;
        else if (!r.exited) *why = what + " did not finish in time";
        else *why = what + " failed (exit code " + std::to_string(r.exitCode) + "): " + out.substr(0, 600);
    }
    return false;
}
