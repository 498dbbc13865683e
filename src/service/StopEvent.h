#pragma once
// A manual-reset event: once set it stays set, and every wait on it ends.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

class StopEvent {
public:
    void Set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    bool IsSet() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_;
    }
    // True when the event is set, false when the time ran out first. Measured
    // on the steady clock: a change of the wall clock neither ends nor
    // lengthens the wait.
    // Any duration may come in, up to the largest a record's number gives:
    // the wait goes in slices of at most a day, since one wait of now +
    // duration on the clock's nanoseconds overflows beyond about 292 years
    // and then ends at once.
    bool WaitFor(std::chrono::milliseconds duration) {
        using Clock = std::chrono::steady_clock;
        constexpr std::chrono::milliseconds kLongestSlice = std::chrono::hours(24);
        std::unique_lock<std::mutex> lock(mutex_);
        const Clock::time_point start = Clock::now();
        std::chrono::milliseconds left = duration;
        while (!set_ && left.count() > 0) {
            cv_.wait_for(lock, std::min(left, kLongestSlice), [this] { return set_; });
            left = duration - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        }
        return set_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};
