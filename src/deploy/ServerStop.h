#pragma once
// How any of the web servers we restart is stopped. A server that a
// supervisor runs is stopped through it (ended behind its back, it would be
// started again at once, or marked failed). Any other is first asked to stop
// in its own way, within the first part of the deadline; whatever of it is
// left then is ended from outside, its children before its master. Nothing is
// ever frozen (no SIGSTOP), and a process id the system has given to another
// program since the stop began is never signalled.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "deploy/ServerSupervisor.h"

struct ServerStopPlan {
    std::wstring server;  // names it in texts and the log: "nginx", "httpd", "Tomcat"
    pid_t master = 0;     // the running master; 0 when none is known
    std::chrono::milliseconds deadline{10000};  // for the whole stop
    // The supervisor that runs the master (SupervisorOf); it gets the whole deadline.
    std::optional<ServerSupervisor> supervisor;
    // The server's own stop request (`nginx -s stop`, shutdown.sh), bounded
    // by the wait it is given; true when the server took it. Without one the
    // master is sent SIGTERM, which each of our servers takes as its stop.
    std::function<bool(std::chrono::milliseconds wait)> request;
    // The part of the deadline for the request and for the master to end
    // after it; unset: half the deadline.
    std::optional<std::chrono::milliseconds> requestShare;
};

// The supervisor that runs `master` now; `known` when the master is not
// running to be asked (a restart that failed half-way keeps the one found
// before).
std::optional<ServerSupervisor> SupervisorOf(pid_t master, const std::optional<ServerSupervisor>& known);

// Stops the server as above; returns once its master is gone. Throws
// "<server> could not be stopped through <supervisor>: <why>", or "stop
// process timeout" when the master is still there at the deadline.
void StopServer(const ServerStopPlan& plan);
