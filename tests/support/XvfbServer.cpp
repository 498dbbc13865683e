/*
 * Starts a private Xvfb and learns its display number from the first whole line of digits it
 * writes on a pipe, within 20 seconds; on failure error_ holds the reason and display_ is not set.
 * The destructor stops the server with SIGTERM, then SIGKILL after 5 seconds, and closes the pipe.
 */
#include "support/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "platform/Spawn.h"

XvfbServer::XvfbServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    // -displayfd: the server takes the first free display number and writes
    // it to the descriptor once it accepts connections.
    int err = 0;
    platform::SpawnOptions options;
    options.outputFd = fds[1];
    pid_ = platform::SpawnProcess({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten",
                                   "tcp", "-noreset"},
                                  options, &err);
    // The parent closes its write end so read sees end of file once Xvfb exits, which the loop
    // reports as "Xvfb ended".
    close(fds[1]);
    outputFd_ = fds[0];
    if (pid_ < 0) {
        error_ = "cannot start /usr/bin/Xvfb (errno " + std::to_string(err) + ")";
        return;
    }
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A number counts only as a whole line, so a partly read "1" of "12\n" is not taken; "12\n"
    // gives display ":12".
    const std::regex number("(^|\n)([0-9]+)\n");
    std::smatch m;
    while (!std::regex_search(output, m, number)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{outputFd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            error_ = "Xvfb named no display in time: " + output;
            return;
        }
        char buffer[512];
        const ssize_t n = read(outputFd_, buffer, sizeof buffer);
        if (n <= 0) {
            error_ = "Xvfb ended: " + output;
            return;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    display_ = ":" + m[2].str();
}

XvfbServer::~XvfbServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (platform::WaitForChild(pid_, std::chrono::seconds(5)) != platform::WaitOutcome::Exited) {
            // SIGKILL is followed by a second wait so the child is reaped.
            kill(pid_, SIGKILL);
            platform::WaitForChild(pid_, std::chrono::seconds(5));
        }
    }
    if (outputFd_ >= 0) close(outputFd_);
}
