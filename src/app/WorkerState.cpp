/*
 * Keeps the process-wide worker flags in one function-local static and decides when the workers
 * are idle. The step reader that the main window installs sits behind its own mutex, because it
 * may be replaced while StopWorkersAndWait is polling it.
 */
#include "app/WorkerState.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {

std::mutex g_readerLock;
std::function<int()> g_stepReader;

int CurrentStep() {
    std::lock_guard<std::mutex> lock(g_readerLock);
    return g_stepReader ? g_stepReader() : Workers().lastStep.load();
}

}  // namespace

WorkerState& Workers() {
    static WorkerState state;
    return state;
}

void SetCurrentStepReader(std::function<int()> reader) {
    std::lock_guard<std::mutex> lock(g_readerLock);
    g_stepReader = std::move(reader);
}

bool IsWorkerBusy() {
    WorkerState& w = Workers();
    if (w.progressRunning || w.restoreRunning || w.versionCheckRunning || w.installStatRunning ||
        w.actionReportRunning)
        return true;
    // A deployment in step 2 does not count, so the self-update may go on while a deferred issue
    // waits.
    return w.executeRunning && CurrentStep() != 2;
}

void StopWorkersAndWait() {
    Workers().stop = true;
    while (IsWorkerBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
