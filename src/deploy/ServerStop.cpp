#include "deploy/ServerStop.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "platform/Process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A process of the server as first seen, by identity: an id the system has
// given to another process since is told apart, one that exec'd is not.
struct Member {
    platform::ProcessIdentity id;
    pid_t pid() const { return id.pid; }
    bool StillThere() const { return platform::IsSameProcess(id); }
};

// The master first, then everything below it.
std::vector<Member> ServerProcesses(pid_t master) {
    std::vector<Member> members;
    const std::optional<platform::ProcessIdentity> top = platform::IdentifyProcess(master);
    if (!top) return members;
    members.push_back({*top});
    for (pid_t p : platform::ProcessDescendants(master))
        if (const std::optional<platform::ProcessIdentity> child = platform::IdentifyProcess(p)) members.push_back({*child});
    return members;
}

bool WaitGone(const Member& m, Clock::time_point until) {
    for (;;) {
        if (!m.StillThere()) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

milliseconds Left(Clock::time_point until) {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(until - Clock::now()));
}

}  // namespace

std::optional<ServerSupervisor> SupervisorOf(pid_t master, const std::optional<ServerSupervisor>& known) {
    if (master > 0 && platform::IsProcessAlive(master)) return FindServerSupervisor(master);
    return known;
}

void StopServer(const ServerStopPlan& plan) {
    const pid_t master = plan.master > 0 ? plan.master : 0;
    if (plan.supervisor) {
        std::string why;
        if (!SupervisorStop(*plan.supervisor, master, plan.deadline, &why)) {
            LogErrorW(L"%s could not be stopped through %s: %s", plan.server, plan.supervisor->Describe(), why);
            ThrowEx(L"%s could not be stopped through %s: %s", plan.server, plan.supervisor->Describe(), why);
        }
        return;
    }
    const auto start = Clock::now();
    const auto end = start + plan.deadline;
    const milliseconds share = std::min(plan.requestShare.value_or(plan.deadline / 2), plan.deadline);
    // Seen before anything is asked: once the master has ended, what it
    // leaves behind is no longer found below it.
    const std::vector<Member> members = ServerProcesses(master);
    const auto logSignal = [&plan](pid_t target, int sig) {
        LogInfoW(L"%s stop: signal %d to pid %d", plan.server, sig, target);
    };
    // The tree stop waits up to its deadline, then kills and waits once more
    // for that: the last part of ours is kept for the kill.
    const auto treeDeadline = [&](milliseconds rest) { return rest - std::min(milliseconds(2000), rest / 4); };

    milliseconds grace(0);
    if (plan.request) {
        const bool taken = plan.request(share);
        if (!taken) LogWarnW(L"%s did not take the stop request; its processes are ended", plan.server);
        if (taken && !members.empty()) WaitGone(members.front(), start + share);
    } else {
        // SIGTERM to the master is the request: the tree stop sends it first.
        grace = share;
    }
    if (members.empty()) return;  // nothing of it was running
    bool masterEnded = true;
    for (const Member& m : members) {
        // A member whose id now names another program is not ours to signal;
        // one that went with an earlier member's tree is skipped.
        if (!m.StillThere()) continue;
        const milliseconds rest = Left(end);
        const bool ended = platform::StopProcessTree(m.pid(), std::min(grace, treeDeadline(rest)), treeDeadline(rest),
                                                     logSignal);
        if (m.pid() == master) masterEnded = ended;
        grace = milliseconds(0);
    }
    // What is ending has its ports closed only once it has ended.
    const auto settle = std::max(end, Clock::now() + milliseconds(1000));
    for (const Member& m : members)
        while (m.StillThere() && Clock::now() < settle) std::this_thread::sleep_for(milliseconds(5));
    if (!masterEnded) {
        LogErrorW(L"%s stop: pid %d is still running after %d ms", plan.server, static_cast<int>(master),
                  static_cast<int>(plan.deadline.count()));
        ThrowEx(L"stop process timeout");
    }
}
