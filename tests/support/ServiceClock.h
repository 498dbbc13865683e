#pragma once
// The renewal service's clock in tests: libfaketime loaded into every process
// below a runit supervisor, and only Kestrane taking its time from a file the
// test writes before each start. An offset, not a start time: libfaketime
// counts a start time from the supervisor's start, whose children share its
// clock. Monotonic time stays real, so waits last what they say.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/RunitSupervisor.h"

namespace testsupport {

// False when libfaketime is not installed.
bool ServiceClockAvailable();

// A supervisor (see RunitSupervisor) whose services run with the library;
// `file` is written with a zero offset first.
std::unique_ptr<RunitSupervisor> SupervisorWithServiceClock(const std::string& file);

// Kestrane's clock at hh:mm:ss of today, local time, from its next start.
void SetServiceClock(const std::string& file, int hh, int mm, int ss);

// Polls pred until it holds or the bound has passed; its last answer.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return pred();
}

}  // namespace testsupport
