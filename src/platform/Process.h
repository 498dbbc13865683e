#pragma once
// Other processes as /proc shows them: executable path, liveness, children,
// and ending a whole process tree.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Absolute path of the process's executable; empty with *error set (errno
// value) when the process does not exist or may not be inspected. A path whose
// file was replaced since the start is given without the " (deleted)" mark.
std::string ProcessImagePath(pid_t pid, int* error = nullptr);

// False when no process has that id, or when it has ended and only waits to
// be reaped (a zombie).
bool IsProcessAlive(pid_t pid);

// The parent id of every process now running (zombies left out).
std::map<pid_t, pid_t> ProcessParents();

// All descendants of `pid` (children, grandchildren, ...), without `pid`.
std::vector<pid_t> ProcessDescendants(pid_t pid);

// Freezes the tree (so that nothing in it can start new children meanwhile),
// asks every member to terminate, waits up to `grace`, then kills what is
// left. Returns false without doing anything for ids that must never be
// signalled (0, 1, our own) or when the process does not exist; true when the
// signals went out. It does not wait for the killed processes to disappear.
bool TerminateProcessTree(pid_t pid, std::chrono::milliseconds grace);

// Whether this process may inspect and signal processes of other users.
bool HasProcessDebugCapability();

// The environment of a process (NAME -> value); nothing when it cannot be read.
std::optional<std::map<std::string, std::string>> ProcessEnvironment(pid_t pid);

}  // namespace platform
