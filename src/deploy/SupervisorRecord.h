#pragma once
// What ran the web server, kept with the record of a deployment: a server
// left down by an interrupted run (or stopped when an undo comes) is started
// again through its supervisor, not behind its back, so that the supervisor
// runs it once more and does not start a second one of its own.
#include <optional>
#include <string>

#include "deploy/ServerSupervisor.h"

// The record's three attributes ("runit" or "systemd", the service folder or
// unit, and which run of it ran the server).
struct SupervisorText {
    std::wstring kind;
    std::wstring name;
    std::wstring identity;
};
SupervisorText RecordOfSupervisor(const ServerSupervisor& supervisor);

// The supervisor a record names, only while it is the one that ran the
// server then and nobody but root (or we) controls what it starts: for
// runit, the same runsv (pid and start) still runs that service folder, and
// the folder and its run script are root's or ours alone; for systemd, the
// unit's last main process is the one recorded and its unit files are
// root's or ours alone. Anything else (a name alone, another service, a
// runsv started since, a folder another user can change) is nothing.
std::optional<ServerSupervisor> SupervisorFromRecord(const SupervisorText& text);

// The systemd half of that judgement, on what `systemctl show` reported of
// the named unit (the trust in its files aside).
bool IsRecordedSystemdRun(const SystemdUnitShow& show, const SupervisorText& text);
