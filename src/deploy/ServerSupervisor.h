#pragma once
// A web server that a supervisor runs (a systemd unit whose main process is
// the server's master, or a runit runsv that is its parent) is stopped and
// started through that supervisor: ended behind its back, it would be started
// again at once, or marked failed and left down.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ServerSupervisor {
    enum class Kind { Systemd, Runit };
    Kind kind = Kind::Runit;
    std::string name;     // systemd: the unit ("nginx.service"); runit: the service folder (absolute)
    pid_t runsv = 0;      // runit: the supervising runsv

    std::wstring Describe() const;
};

// The unit named by a process's /proc/<pid>/cgroup text: the last path
// element ending in ".service" of the unified (0::) line, else of any line;
// empty when the process is in no service (a login session, say).
std::string SystemdUnitInCgroup(std::string_view cgroupText);

// The arguments of a running process (/proc/<pid>/cmdline); empty when they
// cannot be read.
std::vector<std::string> ProcessArguments(pid_t pid);

// `systemctl show --property=MainPID,Id` output.
struct SystemdUnitShow {
    pid_t mainPid = 0;
    std::string id;
};
SystemdUnitShow ParseSystemdShow(std::string_view output);

// Whether a command line is runsv's (the program named runsv, one service folder).
bool IsRunsvCommandLine(const std::vector<std::string>& argv);

// The supervisor running `master`; nothing for a server started by hand (or
// by a supervisor that runs under another user, which we do not command).
std::optional<ServerSupervisor> FindServerSupervisor(pid_t master);

// Asks the supervisor to stop the server and waits up to `wait` for it and for
// `master` to be gone. False with the reason otherwise.
bool SupervisorStop(const ServerSupervisor& supervisor, pid_t master, std::chrono::milliseconds wait,
                    std::string* why);

// Asks the supervisor to start the server; returns once it reports it started
// (or up to `wait`). Whether the server answers is the caller's to check.
bool SupervisorStart(const ServerSupervisor& supervisor, std::chrono::milliseconds wait, std::string* why);
