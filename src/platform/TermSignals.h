#pragma once
// A request to end the program from outside (SIGTERM, SIGINT, SIGHUP: a
// logout, a service manager, Ctrl+C) in place of a window's close message: the
// signals are taken out of the process's normal delivery and handed to a
// callback on a thread of its own, so the program ends through its own close
// rules instead of dying mid-work.
#include <functional>
#include <thread>

#include "platform/UniqueFd.h"

namespace platform {

// Takes the signals out of normal delivery for this thread and every thread
// started from it afterwards; call it first thing in main. Programs started
// through Spawn get the default signal handling back.
void BlockTermSignals();

class TermSignalWatcher {
public:
    // Calls onSignal (with the signal number) for every request until the
    // watcher goes. BlockTermSignals must have run before.
    explicit TermSignalWatcher(std::function<void(int)> onSignal);
    ~TermSignalWatcher();
    TermSignalWatcher(const TermSignalWatcher&) = delete;
    TermSignalWatcher& operator=(const TermSignalWatcher&) = delete;

    bool Watching() const { return thread_.joinable(); }

private:
    UniqueFd signals_;
    UniqueFd wake_;
    std::thread thread_;
};

}  // namespace platform
