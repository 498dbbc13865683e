#pragma once
// What ran the web server, kept with the record of a deployment: a server
// left down by an interrupted run (or stopped when an undo comes) is started
// again through its supervisor, not behind its back, so that the supervisor
// runs it once more and does not start a second one of its own.
#include <optional>
#include <string>

#include "deploy/ServerSupervisor.h"

// The record's two attributes ("runit" or "systemd", and the service folder
// or unit).
struct SupervisorText {
    std::wstring kind;
    std::wstring name;
};
SupervisorText RecordOfSupervisor(const ServerSupervisor& supervisor);

// The supervisor a record names, when it still supervises that service now:
// a runit service folder that a runsv of root or ours runs, or a systemd unit
// name on a machine that runs systemd. Anything else (a folder nobody
// supervises, a name that is no unit) is nothing.
std::optional<ServerSupervisor> SupervisorFromRecord(const SupervisorText& text);
