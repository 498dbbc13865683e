#include "deploy/apache/ApacheStop.h"

#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include "platform/Process.h"

namespace {

using Clock = std::chrono::steady_clock;

// A member of the tree as first seen: its program, so that a pid the system
// has given to another process since is never signalled.
using Members = std::map<pid_t, std::string>;

void AddMembers(pid_t master, Members& members) {
    for (pid_t p : platform::ProcessDescendants(master)) {
        if (p <= 1 || p == getpid() || members.count(p)) continue;
        std::string image = platform::ProcessImagePath(p);
        if (!image.empty()) members.emplace(p, std::move(image));
    }
}

bool StillThere(pid_t pid, const std::string& image) {
    return platform::IsProcessAlive(pid) && platform::ProcessImagePath(pid) == image;
}

bool AnyLeft(const Members& members) {
    for (const auto& [pid, image] : members) {
        if (StillThere(pid, image)) return true;
    }
    return false;
}

bool WaitUntilGone(const Members& members, Clock::time_point until) {
    for (;;) {
        if (!AnyLeft(members)) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

bool StopApacheTree(pid_t master, std::chrono::milliseconds grace, std::chrono::milliseconds deadline,
                    const ApacheSignalHook& beforeSignal) {
    if (master <= 1 || master == getpid()) return false;
    const std::string masterImage = platform::ProcessImagePath(master);
    if (masterImage.empty() || !platform::IsProcessAlive(master)) return true;
    const auto start = Clock::now();
    auto send = [&](pid_t pid, int sig) {
        if (beforeSignal) beforeSignal(pid, sig);
        ::kill(pid, sig);
    };
    // The children as they are before the master goes: once it has ended
    // they would no longer be found below it.
    Members members;
    AddMembers(master, members);
    send(master, SIGTERM);
    if (WaitUntilGone({{master, masterImage}}, start + grace) && !AnyLeft(members)) return true;
    if (StillThere(master, masterImage)) AddMembers(master, members);
    Members all = members;
    all.emplace(master, masterImage);
    // Children before the master: a master killed first would leave them
    // to init, out of sight of anyone looking below it.
    for (int sig : {SIGTERM, SIGKILL}) {
        for (const auto& [pid, image] : members) {
            if (StillThere(pid, image)) send(pid, sig);
        }
        if (StillThere(master, masterImage)) send(master, sig);
        const auto until = sig == SIGTERM ? start + deadline : Clock::now() + std::chrono::seconds(2);
        if (WaitUntilGone(all, until)) break;
    }
    return !StillThere(master, masterImage);
}
