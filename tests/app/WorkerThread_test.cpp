// Workers that a closing window can leave behind without hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "app/WorkerThread.h"

using namespace std::chrono_literals;

namespace {

// WaitForStop returns true when woken by the stop, so woke shows the wait ended through Stop and
// not through the hour-long timeout.
TEST(WorkerThread, StopWakesAWaitingWorkerAndWaitsForIt) {
    auto woke = std::make_shared<std::atomic<bool>>(false);
    WorkerThread worker;
    ASSERT_TRUE(worker.Start([woke](const WorkerSignal& signal) {
        // Far longer than the test would wait: only the stop can end it.
        if (signal.WaitForStop(std::chrono::hours(1))) *woke = true;
    }));
    EXPECT_TRUE(worker.Running());
    EXPECT_TRUE(worker.Stop(std::chrono::minutes(5)));
    EXPECT_TRUE(woke->load());
    EXPECT_FALSE(worker.Running());
}

// The promises are captured through shared pointers because Stop gives up before the work ends, so
// the work must own what it touches instead of borrowing the test's locals.
TEST(WorkerThread, BusyWorkIsLeftToFinishOnItsOwn) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> finished = done->get_future();
    WorkerThread worker;
    ASSERT_TRUE(worker.Start([released, done](const WorkerSignal& signal) {
        released.wait();  // a transfer that does not look at the stop request
        done->set_value(signal.StopRequested());
    }));
    // A second Start is refused while the first work is still running.
    EXPECT_FALSE(worker.Start([](const WorkerSignal&) {})) << "one run at a time";
    // After the 50 ms bound, Stop returns false and the worker reports not running; the blocked
    // work goes on without an owner.
    EXPECT_FALSE(worker.Stop(50ms)) << "the owner does not wait for work that does not end";
    EXPECT_FALSE(worker.Running());
    release->set_value();
    // The stop request stays visible to work that was left behind, even though Stop gave up
    // waiting for it.
    EXPECT_TRUE(finished.get()) << "the left work still saw the stop request";
}

TEST(WorkerThread, RestartsAfterItsWorkEnded) {
    WorkerThread worker;
    std::promise<int> first, second;
    ASSERT_TRUE(worker.Start([&](const WorkerSignal&) { first.set_value(1); }));
    EXPECT_EQ(first.get_future().get(), 1);
    while (worker.Running()) std::this_thread::yield();
    ASSERT_TRUE(worker.Start([&](const WorkerSignal&) { second.set_value(2); }));
    EXPECT_EQ(second.get_future().get(), 2);
    EXPECT_TRUE(worker.Stop(std::chrono::minutes(5)));
}

TEST(WorkerThread, FailureInsideTheWorkEndsItQuietly) {
    WorkerThread worker;
    // The exception is kept from leaving the thread, and Stop still reports a normal end.
    ASSERT_TRUE(worker.Start([](const WorkerSignal&) { throw std::runtime_error("boom"); }));
    EXPECT_TRUE(worker.Stop(std::chrono::minutes(5)));
}

}  // namespace
