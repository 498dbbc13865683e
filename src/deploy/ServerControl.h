#pragma once
// Running a web server's own program (nginx, httpd) to test its
// configuration, start it or ask it to stop. The program was found through
// whoever listens on the port, so it runs with our rights only when no other
// user could have placed or changed it.
#include <chrono>
#include <string>
#include <vector>

struct ServerCommandOutcome {
    bool started = false;   // the program ran
    bool exited = false;    // ... and ended within the wait
    int exitCode = -1;
    std::string output;     // what it wrote (bounded), trailing line ends cut; or why it did not run
};

// Runs argv (an absolute program path first) in workDir and waits up to
// `wait`; a program still running then is left running (a server that does
// not daemonize is the server itself). A program that is missing, or that
// sits where another user could change it, is not run: `started` is false and
// `output` says why.
ServerCommandOutcome RunServerProgram(const std::vector<std::string>& argv, const std::string& workDir,
                                      std::chrono::milliseconds wait);

// Ends a server process that was already asked to stop, within `deadline`:
// the first `grace` for it to end by itself, the rest for ending what is
// left of its tree (StopServer). pid 0 (nothing running) returns at once;
// throws "stop process timeout" when it is still there at the deadline.
void EndServerProcess(int pid, std::chrono::milliseconds grace, std::chrono::milliseconds deadline);
