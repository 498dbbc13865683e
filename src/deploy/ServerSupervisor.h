#pragma once
// A web server that a supervisor runs (a systemd unit whose main process is
// the server's master, or a runit runsv that is its parent) is stopped and
// started through that supervisor: ended behind its back, it would be started
// again at once, or marked failed and left down.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/ServerWait.h"

struct ServerSupervisor {
    enum class Kind { Systemd, Runit };
    Kind kind = Kind::Runit;
    std::string name;     // systemd: the unit ("nginx.service"); runit: the service folder (absolute)
    pid_t runsv = 0;      // runit: the supervising runsv
    // Which one it is: runit, the runsv's pid and start and the digest of the
    // run script it runs; systemd, the pid and start of the unit's main
    // process. Kept with a deployment, it tells the supervisor that ran the
    // server from whatever later goes by that name.
    std::string identity;

    std::wstring Describe() const;
};

// "<pid>:<start>" of a running process (its start in clock ticks after boot,
// from /proc/<pid>/stat): a pid alone may since name another process. Empty
// when none runs with that pid.
std::string ProcessIdentity(pid_t pid);

// The unit named by a process's /proc/<pid>/cgroup text: the last path
// element ending in ".service" of the unified (0::) line, else of any line;
// empty when the process is in no service (a login session, say).
std::string SystemdUnitInCgroup(std::string_view cgroupText);

// The arguments of a running process (/proc/<pid>/cmdline); empty when they
// cannot be read.
std::vector<std::string> ProcessArguments(pid_t pid);

// `systemctl show --property=MainPID,Id,ActiveState,ExecMainStartTimestampMonotonic,...` output.
struct SystemdUnitShow {
    pid_t mainPid = 0;
    std::string id;
    std::string activeState;
    std::string mainStarted;  // tells one run of the main process from the next
    pid_t lastMainPid = 0;    // ExecMainPID: the main process now or, once it ended, the last one
    std::string fragmentPath;              // the unit file
    std::vector<std::string> dropInPaths;  // and what amends it
    std::string restart;                   // Restart=: "no", "always", "on-failure", ...
    std::string restartForceExitStatus;    // exit codes restarted whatever Restart= says
};
SystemdUnitShow ParseSystemdShow(std::string_view output);

// Whether the unit would start its main process again after it died on its
// own. Every policy but "no" restarts some kind of death (on-success a clean
// exit or a SIGTERM, on-watchdog a hang the watchdog kills, the others a
// crash), and RestartForceExitStatus= restarts its codes even under "no":
// only a unit with neither leaves a dead server down, seen as such. An
// absent Restart= is systemd's default, "no".
bool SystemdRestartsAfterDeath(const SystemdUnitShow& show);

// The identity a systemd unit's main process is recorded with.
std::string SystemdMainIdentity(pid_t mainPid, const std::string& mainStarted);

// The identity of a runsv running the service folder `folder`; empty when
// either cannot be read.
std::string RunsvIdentity(pid_t runsv, const std::string& folder);

// Whether a command line is runsv's (the program named runsv, one service folder).
bool IsRunsvCommandLine(const std::vector<std::string>& argv);

// The supervisor running `master`; nothing for a server started by hand (or
// by a supervisor that runs under another user, which we do not command).
std::optional<ServerSupervisor> FindServerSupervisor(pid_t master);

// What the supervisor reports of the server now.
struct SupervisedRun {
    bool running = false;  // its main process runs
    bool wantUp = false;   // the supervisor means to keep it (or bring it) up
    pid_t pid = 0;         // the main process while one runs
    std::string run;       // tells one run of the main process from the next
    // It would start the main process again once that died (runsv always
    // does while the service is meant up; systemd as the unit says).
    bool restartsAfterDeath = true;
};

// Nothing, with the reason, when the supervisor cannot be asked.
std::optional<SupervisedRun> QuerySupervised(const ServerSupervisor& supervisor, std::string* why);

// Asks the supervisor to stop the server and waits up to `wait` until it
// reports the server down and meant to stay so, and `master` is gone. False
// with the reason otherwise.
bool SupervisorStop(const ServerSupervisor& supervisor, pid_t master, std::chrono::milliseconds wait,
                    std::string* why);

// How long the server must have listened, in one run of the supervisor's
// main process, for the start to return: a server that fails right after
// binding its ports, restarted by its supervisor again and again, never gets
// there. Whether it then stays up is judged at the end of the run
// (ServerStayedUp). A supervisor that would not start it again (a systemd
// unit without a restart policy) leaves a failed server down, seen as such
// by the checks that follow: no wait there.
inline constexpr std::chrono::milliseconds kSupervisedSettle{1500};

struct SupervisedStart {
    std::vector<int> ports;             // the site ports it must listen on
    ListenOn need = ListenOn::EveryPort;
    std::chrono::milliseconds wait{15000};
    std::chrono::milliseconds settle = kSupervisedSettle;
};

struct StartedServer;

// Asks the supervisor to start the server. True, with the server in
// *started, once the supervisor has reported one run of its main process up
// for `settle` (where it restarts what dies) while that process (or one
// below it) listened on the ports throughout; false with the reason when
// that does not happen within the wait (a crash loop, say).
bool SupervisorStart(const ServerSupervisor& supervisor, const SupervisedStart& start, StartedServer* started,
                     std::string* why);
