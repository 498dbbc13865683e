#pragma once
// Starting programs with an argument vector: no shell ever reads the
// arguments, the program is named by its absolute path, and the child
// inherits no descriptor beyond standard input, output and error.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct SpawnOptions {
    std::string workDir;        // empty: the caller's current folder
    bool newSession = false;    // detach from the caller's session and terminal
    int outputFd = -1;          // when >= 0, becomes the child's stdout and stderr
};

// Starts argv[0], which must be an absolute path. Returns the child's id, or
// -1 with *error set (errno value) when it could not be started, including a
// program that is missing or cannot be executed.
pid_t SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options, int* error = nullptr);

enum class WaitOutcome { Exited, TimedOut, Failed };

// Waits up to `timeout` for a child of this process to end and reaps it;
// *exitStatus receives the wait status when it exited.
WaitOutcome WaitForChild(pid_t pid, std::chrono::milliseconds timeout, int* exitStatus = nullptr);

// Hands a child that is left running to a background reaper, so that it does
// not linger as a zombie once it ends; `afterwards` runs once it is reaped.
void ReapInBackground(pid_t pid, std::function<void()> afterwards = {});

// Starts a program and does not wait for it.
bool StartDetached(const std::vector<std::string>& argv, const std::string& workDir, int* error = nullptr);

struct RunOptions {
    std::string workDir;            // empty: the caller's current folder
    bool newSession = false;        // detach from the caller's session and terminal
    // At the time-out the program is killed, unless it is to be left running
    // (a server that stays in the foreground, a program we only start).
    bool leaveRunning = false;
    bool captureOutput = true;      // false: it writes to our standard output and error
    std::size_t outputLimit = 1 << 20;  // bytes of output kept; the rest is dropped
};

struct CommandResult {
    bool started = false;
    bool exited = false;        // false: still running at the time-out (killed, or left running)
    bool leftRunning = false;   // still running at the time-out and left so
    int exitCode = -1;          // exit code, or -1 when it ended by a signal
    int error = 0;              // errno value when it could not be started
    std::string output;         // standard output and error together
};

// The one way to run a program and learn how it ended: starts argv[0] (an
// absolute path), waits up to `timeout` and collects its output. The output
// goes to an unnamed temporary file, so a daemon that keeps the descriptor
// cannot hold us up.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const RunOptions& options = {});

}  // namespace platform
