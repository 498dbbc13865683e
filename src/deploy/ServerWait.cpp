#include "deploy/ServerWait.h"

#include <thread>

#include "common/NetManager.h"
#include "common/ProcessManager.h"

namespace {
using Clock = std::chrono::steady_clock;
// A check is one look at /proc; polling in 100 ms steps made the waits
// most of our own share of a restart.
constexpr auto kPoll = std::chrono::milliseconds(10);
}  // namespace

bool WaitForProcessEnd(std::uint32_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!CProcessManager::IsProcessGone(pid)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

bool WaitForListeners(const std::vector<int>& ports, std::uint32_t oldPid, std::chrono::milliseconds timeout,
                      std::uint32_t& listenerPid, std::uint32_t started) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        bool all = true;
        std::uint32_t first = 0;
        for (std::size_t i = 0; i < ports.size() && all; ++i) {
            std::uint32_t pid = 0;
            const int port = ports[i];
            all = port > 0 && port <= 65535 &&
                  CNetManager::GetListeningPortPid(static_cast<unsigned>(port), pid) && pid != oldPid;
            if (i == 0) first = pid;
        }
        if (all) {
            listenerPid = first;
            return true;
        }
        if (Clock::now() >= deadline) return false;
        if (started != 0 && CProcessManager::IsProcessGone(started)) return false;
        std::this_thread::sleep_for(kPoll);
    }
}
