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

bool ListenerOf(int port, std::uint32_t& pid) {
    pid = 0;
    if (port <= 0 || port > 65535) return false;
    return CNetManager::GetListeningPortPid(static_cast<unsigned>(port), pid);
}
