#pragma once
// The application's process-wide worker flags: one running flag per worker
// thread, the configurator step last read, the stop flag and the executing
// flag. Each is one atomic value, written by one thread and read by others.
// The self-update sets the stop flag and waits until no worker is busy, so
// that it never ends the process in the middle of a deployment.
#include <atomic>
#include <functional>

struct WorkerState {
    std::atomic<bool> progressRunning{false};
    std::atomic<bool> executeRunning{false};
    std::atomic<bool> restoreRunning{false};
    std::atomic<bool> versionCheckRunning{false};
    std::atomic<bool> installStatRunning{false};
    std::atomic<bool> actionReportRunning{false};
    std::atomic<int> lastStep{0};
    std::atomic<bool> stop{false};  // once set, stays set
    std::atomic<bool> executing{false};
};

WorkerState& Workers();

// Sets a worker's running flag for as long as it lives, however the worker ends.
struct RunningFlag {
    explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
    ~RunningFlag() { flag_ = false; }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;
    std::atomic<bool>& flag_;
};

// Reads the running configurator's step right now (under the window lock);
// installed by the main window. Without one, the last step read counts.
void SetCurrentStepReader(std::function<int()> reader);

// True while any worker is busy. A deployment counts as busy in every step but
// 2 (issue deferred: the request resumes from its state file at the next
// start). The step is read afresh, not taken from the progress display, which
// stops updating once the stop flag is set.
bool IsWorkerBusy();

// Sets the stop flag and waits, checking every 100 ms, until no worker is
// busy.
void StopWorkersAndWait();
