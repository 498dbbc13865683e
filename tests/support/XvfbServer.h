#pragma once
// A private X server (Xvfb) on a display number it picks itself, for window
// tests with real input events; stopped when the object goes.
#include <sys/types.h>

#include <string>

class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool Running() const { return pid_ > 0 && !display_.empty(); }
    // ":N"; empty when the server did not come up.
    const std::string& Display() const { return display_; }
    // What went wrong when it did not come up.
    const std::string& Error() const { return error_; }

private:
    pid_t pid_ = -1;
    int outputFd_ = -1;  // kept open: the server writes its messages there
    std::string display_;
    std::string error_;
};
