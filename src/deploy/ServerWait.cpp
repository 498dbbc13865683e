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

namespace {

// The listener of `port` when it is a new one (not `oldPid`); 0 otherwise.
std::uint32_t NewListener(int port, std::uint32_t oldPid) {
    std::uint32_t pid = 0;
    if (!ListenerOf(port, pid)) return 0;
    return pid == oldPid ? 0 : pid;
}

}  // namespace

bool WaitForListeners(const std::vector<int>& ports, std::uint32_t oldPid, std::chrono::milliseconds timeout,
                      std::uint32_t& listenerPid, std::uint32_t started, ListenOn need) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::uint32_t first = 0;
        std::size_t listening = 0;
        for (int port : ports) {
            const std::uint32_t pid = NewListener(port, oldPid);
            if (pid == 0) {
                if (need == ListenOn::EveryPort) break;
                continue;
            }
            if (first == 0) first = pid;
            ++listening;
        }
        const bool enough = need == ListenOn::EveryPort ? !ports.empty() && listening == ports.size() : listening > 0;
        if (enough) {
            listenerPid = first;
            return true;
        }
        if (Clock::now() >= deadline) return false;
        if (started != 0 && CProcessManager::IsProcessGone(started)) return false;
        std::this_thread::sleep_for(kPoll);
    }
}
