#pragma once
// The user a supervisor starts a server as, for a server that is down and
// whose own run left no record: what the systemd unit says (User=, Group=),
// or what the runit service's run script runs it through (`chpst -u`).
// Where that cannot be told for sure, nothing: a guess might lock the
// server out of its own files.
#include <optional>
#include <string>
#include <string_view>

#include "deploy/ServerLaunch.h"
#include "deploy/ServerSupervisor.h"

std::optional<ServerReader> SupervisedUser(const ServerSupervisor& supervisor);

// The user of a runit run script (`runsvUid`/`runsvGid`: the runsv's own,
// which runs it): the `chpst -u user[:group...]` of its last "exec" line,
// else, when nothing in it changes the user, the runsv's. Names are looked
// up in the machine's user and group tables.
std::optional<ServerReader> RunScriptUser(std::string_view script, uid_t runsvUid, gid_t runsvGid);

// The user of a systemd unit from `systemctl show --property=User,Group,
// DynamicUser,SupplementaryGroups` output: root when it names none.
std::optional<ServerReader> SystemdUnitUser(std::string_view showOutput);
