#pragma once
// Starting a web server after a stop, whatever the server: through the
// supervisor that runs it, else exactly as it ran (deploy/ServerLaunch.h),
// as its own user; only a server whose launch is unknown (it was down and
// the record holds none) is started the server's own fallback way. A start
// counts once the server listens again on its site ports.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deploy/ServerLaunch.h"
#include "deploy/ServerStartJudge.h"
#include "deploy/ServerSupervisor.h"

struct ServerStartPlan {
    std::wstring server;  // "nginx", for the messages
    std::optional<ServerSupervisor> supervisor;
    SupervisedStart listen;  // its site ports, which of them, how long
    std::uint32_t old = 0;   // the process before the stop: a listener that is still it does not count
    std::optional<platform::UserLaunch> launch;
    LaunchWait how = LaunchWait::UntilExit;
    // Changes the launch where the server must differ from how it ran (a
    // foreground master started detached).
    std::function<void(platform::UserLaunch&)> adjust;
    // Reads the configuration text the launch's command line carries, in
    // the server's own syntax (deploy/StartFormReader.h).
    std::shared_ptr<const StartFormReader> formReader;
    // Folders a launch as root is told to use: root's alone.
    std::vector<std::string> rootFolders;
    // Files the server's user must be able to read (its configuration, its
    // certificate files): a start that would fail on them is refused.
    std::vector<std::string> mustRead;
    // Without a supervisor or a launch: starts it and returns the process
    // started (0 when unknown); throws ExceptionEx when it cannot.
    std::function<pid_t()> fallback;
    // Also counts as the server started: a listener this says is ours (a
    // service manager's main process of the server's service).
    std::function<bool(pid_t)> alsoOurs;
};

// The checks of a start without a supervisor, made before anything is
// stopped (and before the gateway is asked, where the launch is known then):
// the launch may run and its user can read what it must. Throws ExceptionEx.
void CheckServerLaunch(const ServerStartPlan& plan);
// The same before the gateway is asked, while the supervisor that runs the
// server (pid) may not have been looked for yet.
void CheckServerLaunchEarly(ServerStartPlan plan, pid_t pid);

// Starts the server; throws ExceptionEx saying why when it did not come up.
// Only what the start launched, or what runs below it, counts as the server
// (deploy/ServerStartJudge.h).
// `whenDown` is called with the process started when it did not listen in
// time but still runs (it is what the next stop must end).
StartedServer StartServer(const ServerStartPlan& plan, const std::function<void(pid_t)>& whenDown = {});
