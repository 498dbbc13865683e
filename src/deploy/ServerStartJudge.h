#pragma once
// When a start of a web server counts. A listener on the site's ports is the
// server only when it is the process we launched or descends from it (under a
// supervisor: its main process, in one run); anything else that took a port
// is named and never becomes "the server" that a later stop would signal. And
// a start counts only while the same process is still up and listening at
// the end of the run; where something would start it again after it died (a
// supervisor that restarts it), only once it has been so for a settle time:
// a server that fails a few seconds after each start is a failed start,
// rolled back, not one its restarts hide.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deploy/ServerSupervisor.h"
#include "deploy/ServerWait.h"
#include "platform/Process.h"

// How long a server that something would restart must have stayed up, the
// same process listening throughout, before a deployment on it counts;
// counted from its first listen and waited out only at the end of the run,
// after the run's own checks. One that nothing restarts shows its death as
// its absence: no wait.
inline constexpr std::chrono::milliseconds kStartSettle{5000};

// The server a start accepted.
struct StartedServer {
    platform::ProcessIdentity server;  // its master (a supervisor's main process)
    std::uint32_t listener = 0;        // the process seen listening (the master or one below it)
    std::vector<int> ports;
    ListenOn need = ListenOn::EveryPort;
    std::chrono::steady_clock::time_point upSince;  // first seen listening
    // Under a supervisor: the supervisor and the run of its main process.
    std::optional<ServerSupervisor> supervisor;
    std::string run;
    // How long from upSince it must stay up (ServerStayedUp): kStartSettle
    // where something would start it again after it died, else nothing.
    std::chrono::milliseconds settle{0};
};

// A start without a supervisor, watched from before the launch: what counts
// as launched is the process the launch returns (when it returns one) and
// whatever descends from it. A server that detaches leaves the program that
// launched it; until the watch ends its adoption it is adopted by this
// process, so its descent stays visible.
class LaunchWatch {
public:
    LaunchWatch();
    // Whether `pid` is the launched process or runs below it, by the
    // process parents given (platform::ProcessParents()).
    // Nothing when that cannot be told from `parents`: a process on the way
    // up was ending while they were read (a server's launcher exits as the
    // server detaches, before its children are handed on).
    std::optional<bool> Descends(pid_t pid, pid_t launched, const std::map<pid_t, pid_t>& parents) const;
    // Also counts a listener this says is ours (a service manager's main
    // process of the server's service).
    std::function<bool(pid_t)> alsoOurs;

    // Ends the adoption and names what it adopted that `fromLaunch` says came
    // from the launch: children of ours now (ended ones not yet reaped among
    // them) that were not before the watch, other than `spawned` (the child
    // the launch itself started, which its starter reaps). Nobody else waits
    // for these: they are ours to reap.
    std::vector<pid_t> EndAdoption(pid_t spawned, const std::function<bool(pid_t)>& fromLaunch);

private:
    std::optional<platform::OrphanAdoption> adoption_;
    std::vector<platform::ProcessIdentity> childrenBefore_;
};

// After the launch: waits up to `wait` until the ports (every one or one, as
// `need` says) are listened on by what `watch` saw launched (`launched`: the
// launched process, 0 when the launch gave none). True with the server in
// *started; false with the reason otherwise: nothing listens, what was
// launched has ended, or a port is held by another process (named with its
// pid and user; it is never signalled).
bool AcceptLaunchedServer(const LaunchWatch& watch, pid_t launched, const std::vector<int>& ports, ListenOn need,
                          std::chrono::milliseconds wait, StartedServer* started, std::string* why);

// The listener of the ports (every one or one, as `need` says) when it runs
// in the tree of `top`; 0 otherwise.
std::uint32_t ListenerInTree(const std::vector<int>& ports, ListenOn need, pid_t top);

// At the end of the run: whether the server the start accepted is still the
// same process (under its supervisor, in the same run), listening on its
// ports, and has been so for `settle` since it was first seen up; what is
// left of that time is waited out, watching it throughout. False with the
// reason otherwise.
bool ServerStayedUp(const StartedServer& started, std::chrono::milliseconds settle, std::string* why);
