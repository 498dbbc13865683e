#pragma once
// A manual-reset event: once set it stays set, and every wait on it ends.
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
    bool WaitFor(std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, duration, [this] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};
