#pragma once
// The renewal loop's view of time: the wall clock, local calendar dates, and
// waits that a stop ends at once. The service uses the system's clock; a test
// hands in its own to move through days without waiting for them.
#include <chrono>
#include <ctime>

#include "common/SystemTime.h"
#include "service/StopEvent.h"

class RenewalClock {
public:
    virtual ~RenewalClock() = default;
    virtual std::time_t Now() = 0;
    // Waits up to `duration`; true when the stop event ended the wait.
    virtual bool Wait(StopEvent& stop, std::chrono::milliseconds duration) = 0;
};

class SystemRenewalClock final : public RenewalClock {
public:
    std::time_t Now() override { return std::time(nullptr); }
    bool Wait(StopEvent& stop, std::chrono::milliseconds duration) override { return stop.WaitFor(duration); }
};

// The local calendar date and time of `t` (day of week too).
SYSTEMTIME LocalTimeOf(std::time_t t);

// The moment 23:59:59 local time on the local day of `now`, taken through the
// calendar, so it is right on days that are 23 or 25 hours long.
std::time_t EndOfLocalDay(std::time_t now);
