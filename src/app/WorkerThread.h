#pragma once
// A worker thread that its owner can leave behind. Stop asks the work to end
// and waits a bounded time; work still running then (a transfer waiting for
// its turn or for a silent server) finishes on its own, so closing a window
// never hangs on the network. The work must therefore own everything it
// touches (shared pointers, copies), never its owner.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// What the work sees of its worker: whether it should end, and a wait that a
// stop request cuts short.
class WorkerSignal {
public:
    bool StopRequested() const;
    // Waits up to `duration`; true when a stop was requested meanwhile.
    bool WaitForStop(std::chrono::milliseconds duration) const;

private:
    friend class WorkerThread;
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool stop = false;
        bool finished = false;
    };
    explicit WorkerSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class WorkerThread {
public:
    using Work = std::function<void(const WorkerSignal&)>;

    WorkerThread() = default;
    // Stops without waiting.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts the work; false when a thread cannot be started or one still runs.
    bool Start(Work work);
    bool Running() const;
    // Requests a stop and waits up to `wait` for the work to end. True when it
    // has ended (or never ran); otherwise it is left to finish by itself.
    bool Stop(std::chrono::milliseconds wait);

private:
    std::shared_ptr<WorkerSignal::State> state_;
    std::thread thread_;
};
