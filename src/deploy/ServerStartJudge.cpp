/*
 * Decides whether a start produced the server. It reads the IPv4 listener table, maps each
 * listener's socket to its process, and walks process parents to see whether that process descends
 * from what was launched. LaunchWatch records our children before the launch and holds an orphan
 * adoption, so a server that detaches becomes our child. AcceptLaunchedServer polls until enough
 * ports are held by such a process, the launch has ended, or the wait runs out; EndAdoption then
 * names the adopted children to reap. ServerStayedUp later checks the same master, its supervisor
 * run and its listening through the settle time.
 */
#include "deploy/ServerStartJudge.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/TcpListeners.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every process listening on `port` for IPv4; *unseen is set when a
// listener's process cannot be looked at.
std::vector<pid_t> PortListeners(int port, bool* unseen) {
    std::vector<pid_t> owners;
    const std::optional<std::vector<platform::TcpListener>> table = platform::ReadTcpListeners();
    // An unreadable table gives no owners and leaves *unseen unchanged, so the caller sees the
    // same as no listener at all.
    if (!table) return owners;
    for (const platform::TcpListener& row : *table) {
        if (row.port != port) continue;
        const pid_t owner = platform::FindSocketOwner(row.inode);
        // An owner of 0 or less means the socket's process was not found: it is only flagged,
        // never counted.
        if (owner <= 0) {
            if (unseen) *unseen = true;
        } else if (std::find(owners.begin(), owners.end(), owner) == owners.end()) {
            owners.push_back(owner);
        }
    }
    return owners;
}

// Whether `pid` is `top` or runs below it.
bool InTree(pid_t pid, pid_t top, const std::map<pid_t, pid_t>& parents) {
    // The walk stops at pid 1, at a pid missing from parents, or after 64 steps, so a loop in the
    // table still ends in false.
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (pid == top) return true;
        const auto it = parents.find(pid);
        if (it == parents.end()) return false;
        pid = it->second;
    }
    return false;
}

std::string PortList(const std::vector<int>& ports, ListenOn need) {
    std::string list;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // The last pair is joined by "or" for AnyPort and by "and" for EveryPort: {80, 443, 8443}
        // with EveryPort gives "80, 443 and 8443".
        if (i > 0) list += i + 1 == ports.size() ? (need == ListenOn::AnyPort ? " or " : " and ") : ", ";
        list += std::to_string(ports[i]);
    }
    return list;
}

std::string UserName(pid_t pid) {
    const std::optional<uid_t> uid = platform::ProcessUser(pid);
    if (!uid) return "unknown";
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // When the uid has no entry or the lookup fails, the number itself is returned instead of a
    // name.
    if (getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(*uid);
}

// One look at the ports: the listener accepted (0 when the ports are not yet
// listened on as needed), and a process that holds one of them and is not ours.
struct PortsLook {
    // ours stays 0 until enough ports are held; foreign and foreignPort record the first listener
    // seen that is not ours.
    std::uint32_t ours = 0;
    pid_t foreign = 0;
    int foreignPort = 0;
    bool unseen = false;
};

PortsLook LookAtPorts(const std::vector<int>& ports, ListenOn need, const std::function<bool(pid_t)>& isOurs) {
    PortsLook look;
    std::size_t listened = 0;
    std::uint32_t first = 0;
    for (int port : ports) {
        pid_t ours = 0;
        for (pid_t owner : PortListeners(port, &look.unseen)) {
            if (isOurs(owner)) {
                // For each port only the first owner that is ours is kept.
                if (ours == 0) ours = owner;
            } else if (look.foreign == 0) {
                look.foreign = owner;
                look.foreignPort = port;
            }
        }
        if (ours == 0) continue;
        ++listened;
        // The accepted listener is the one holding the first port, in the order of ports, that one
        // of ours holds.
        if (first == 0) first = static_cast<std::uint32_t>(ours);
    }
    // EveryPort needs each port held by one of ours (possibly a different one per port), and an
    // empty list never suffices; AnyPort needs one. With {80, 443} and only 80 held, EveryPort
    // gives 0 and AnyPort gives 80's owner.
    const bool enough = need == ListenOn::EveryPort ? !ports.empty() && listened == ports.size() : listened > 0;
    if (enough) look.ours = first;
    return look;
}

}  // namespace

// adoption_ is declared before childrenBefore_, so adoption is already on when our children are
// recorded.
LaunchWatch::LaunchWatch() : adoption_(std::in_place), childrenBefore_(platform::OwnChildren()) {}

std::vector<pid_t> LaunchWatch::EndAdoption(pid_t spawned, const std::function<bool(pid_t)>& fromLaunch) {
    // Adoption ends first, so no orphan becomes our child after the list below is taken.
    adoption_.reset();
    std::vector<pid_t> adopted;
    for (const platform::ProcessIdentity& child : platform::OwnChildren()) {
        // Children are compared as whole ProcessIdentity values, not by pid alone.
        if (child.pid == spawned ||
            std::find(childrenBefore_.begin(), childrenBefore_.end(), child) != childrenBefore_.end())
            continue;
        if (fromLaunch(child.pid)) adopted.push_back(child.pid);
    }
    return adopted;
}

std::optional<bool> LaunchWatch::Descends(pid_t pid, pid_t launched, const std::map<pid_t, pid_t>& parents) const {
    const pid_t self = ::getpid();
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        // With launched 0 there is no direct match: descent is judged only by reaching a new child
        // of ours.
        if (launched > 0 && pid == launched) return true;
        const auto it = parents.find(pid);
        // If the pid asked about has no parent entry, it is not launched. A gap higher up means a
        // process on the chain ended while parents were read, so the answer is unknown.
        if (it == parents.end()) return depth == 0 ? std::optional<bool>(false) : std::nullopt;
        if (it->second == self) {
            // A child of ours that was not there before the launch: the
            // launched program, or a server adopted when it detached.
            // One that ended since the parents were read cannot be told;
            // what ran below it has been handed to us by then.
            const std::optional<platform::ProcessIdentity> id = platform::IdentifyProcess(pid);
            if (!id) return std::nullopt;
            return std::find(childrenBefore_.begin(), childrenBefore_.end(), *id) == childrenBefore_.end();
        }
        pid = it->second;
    }
    // Reaching pid 1, or 64 steps, without meeting the launched pid or a child of ours means it
    // was not launched.
    return false;
}

std::uint32_t ListenerInTree(const std::vector<int>& ports, ListenOn need, pid_t top) {
    const std::map<pid_t, pid_t> parents = platform::ProcessParents();
    // Uses plain descent from top, with no watch. This is how ServerStayedUp checks that the
    // accepted master still listens.
    return LookAtPorts(ports, need, [&](pid_t pid) { return InTree(pid, top, parents); }).ours;
}

bool AcceptLaunchedServer(const LaunchWatch& watch, pid_t launched, const std::vector<int>& ports, ListenOn need,
                          milliseconds wait, StartedServer* started, std::string* why) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const std::map<pid_t, pid_t> parents = platform::ProcessParents();
        const auto ours = [&](pid_t pid) {
            // ours treats an unknown descent as not ours, so a listener is accepted only when it
            // surely came from the launch.
            return watch.Descends(pid, launched, parents).value_or(false) || (watch.alsoOurs && watch.alsoOurs(pid));
        };
        // Not known yet: looked at again on the next round.
        const auto mayBeOurs = [&](pid_t pid) {
            // mayBeOurs treats unknown as possibly ours, so a chain caught while exiting keeps the
            // wait going.
            return watch.Descends(pid, launched, parents).value_or(true) || (watch.alsoOurs && watch.alsoOurs(pid));
        };
        const PortsLook look = LookAtPorts(ports, need, ours);
        if (look.ours != 0) {
            const std::optional<platform::ProcessIdentity> server =
                platform::IdentifyProcess(static_cast<pid_t>(look.ours));
            // A listener that ended before it could be identified is not accepted; the next round
            // looks again.
            if (server) {
                *started = StartedServer{};
                started->server = *server;
                started->listener = look.ours;
                started->ports = ports;
                started->need = need;
                started->upSince = Clock::now();
                return true;
            }
        }
        // Nothing launched runs any more: nothing of it will listen.
        const bool launchedGone =
            launched > 0 ? !platform::IsProcessAlive(launched)
                         : std::none_of(parents.begin(), parents.end(), [&](const auto& p) { return mayBeOurs(p.first); });
        // With a launched pid, only its end stops the wait early. Without one, the wait stops once
        // no process in the table may be ours.
        if (launchedGone || Clock::now() >= deadline) {
            if (why) {
                // A foreign listener is reported in place of the other reasons, named by its pid
                // and user.
                if (look.foreign != 0) {
                    *why = "port " + std::to_string(look.foreignPort) + " is held by pid " + std::to_string(look.foreign) +
                           " of user " + UserName(look.foreign) + ", which this start did not launch; it was left alone";
                } else {
                    *why = "nothing it launched listens on port " + PortList(ports, need);
                    if (look.unseen) *why += " (a listener there belongs to a process that cannot be looked at)";
                    if (launchedGone) *why += "; what was launched has ended";
                }
            }
            return false;
        }
        // The deadline is checked only after a look, so a zero wait still looks once.
        std::this_thread::sleep_for(milliseconds(20));
    }
}

bool ServerStayedUp(const StartedServer& started, milliseconds settle, std::string* why) {
    // until is never earlier than now, so a settle time that has already passed still gets one
    // round of checks: with upSince 8 s ago and a 5 s settle, the server is checked once and the
    // answer returned.
    const auto until = std::max(started.upSince + settle, Clock::now());
    const std::string pid = std::to_string(started.server.pid);
    // systemctl is a program run for each look; runsv's status is a file.
    const bool systemd = started.supervisor && started.supervisor->kind == ServerSupervisor::Kind::Systemd;
    const milliseconds poll(systemd ? 250 : 50);
    for (;;) {
        if (started.supervisor) {
            std::string queryWhy;
            const std::optional<SupervisedRun> now = QuerySupervised(*started.supervisor, &queryWhy);
            if (!now) {
                if (why) *why = queryWhy;
                return false;
            }
            // A different run means the supervisor restarted its main process, even though the
            // server is running now.
            if (!now->running || now->run != started.run) {
                if (why)
                    *why = now->running ? "its supervisor has started it again since (pid " + std::to_string(now->pid) + ")"
                                        : "its supervisor reports it down";
                return false;
            }
        }
        if (!platform::IsSameProcess(started.server)) {
            if (why) *why = "pid " + pid + " has ended since it started";
            return false;
        }
        // Listening is judged in the tree of the accepted master, so a listener that is another
        // process below it still counts.
        if (ListenerInTree(started.ports, started.need, started.server.pid) == 0) {
            if (why) *why = "pid " + pid + " no longer listens on port " + PortList(started.ports, started.need);
            return false;
        }
        if (Clock::now() >= until) return true;
        // Each sleep lasts at most until the end of the settle plus 1 ms, so the last round runs
        // just after until and returns true.
        std::this_thread::sleep_for(std::min(poll, std::chrono::duration_cast<milliseconds>(until - Clock::now()) +
                                                       milliseconds(1)));
    }
}
