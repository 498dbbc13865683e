/*
 * Each Start makes a fresh shared State that the thread and its WorkerSignal own together, so a
 * detached thread still has a valid mutex and valid flags after the WorkerThread dropped its
 * pointer. The thread sets finished under the mutex and notifies. Stop sets stop, notifies and
 * waits on the same condition variable, then joins the thread or detaches it.
 */
#include "app/WorkerThread.h"

#include <system_error>

bool WorkerSignal::StopRequested() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->stop;
}

bool WorkerSignal::WaitForStop(std::chrono::milliseconds duration) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->wake.wait_for(lock, duration, [&] { return state_->stop; });
}

WorkerThread::~WorkerThread() { Stop(std::chrono::milliseconds(0)); }

bool WorkerThread::Start(Work work) {
    if (Running()) return false;
    // A thread that ended by itself must still be joined before thread_ is assigned, because
    // assigning over a joinable std::thread calls std::terminate.
    if (thread_.joinable()) thread_.join();  // ended; only the handle is left
    auto state = std::make_shared<WorkerSignal::State>();
    try {
        thread_ = std::thread([state, work = std::move(work)] {
            try {
                work(WorkerSignal(state));
            } catch (...) {
                // The work reports its own failures; nothing may escape a thread.
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            state->finished = true;
            state->wake.notify_all();
        });
    } catch (const std::system_error&) {
        // std::thread throws system_error when no thread can be made; state_ then stays as it was.
        return false;
    }
    state_ = std::move(state);
    return true;
}

bool WorkerThread::Running() const {
    if (!state_) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->finished;
}

bool WorkerThread::Stop(std::chrono::milliseconds wait) {
    if (!state_) return true;
    bool finished;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->stop = true;
        state_->wake.notify_all();
        finished = state_->wake.wait_for(lock, wait, [&] { return state_->finished; });
    }
    if (finished) {
        // Joining is immediate here, since finished was seen under the mutex and the thread does
        // nothing after that.
        thread_.join();
    } else {
        thread_.detach();
    }
    state_.reset();
    return finished;
}
