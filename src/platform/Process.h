#pragma once
// Other processes as /proc shows them: identity, executable path, liveness,
// children, and ending a whole process tree.
#include <sys/types.h>

#include <chrono>
#include <functional>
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

// One process, told apart from any later one the system gives the same id:
// its id and its start time (clock ticks after boot, /proc/<pid>/stat). Its
// program is no identity: a process that calls exec stays the same process.
struct ProcessIdentity {
    pid_t pid = 0;
    unsigned long long startTime = 0;
    bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the live process with that id; nothing when none runs
// (a zombie included).
std::optional<ProcessIdentity> IdentifyProcess(pid_t pid);

// Whether the identified process still runs: same id, same start time, not
// a zombie.
bool IsSameProcess(const ProcessIdentity& process);

// The real user id of a process; nothing when it does not exist.
std::optional<uid_t> ProcessUser(pid_t pid);

// While one lives, a process orphaned below this one (a server that detaches
// from the program that started it) becomes a child of this process rather
// than of init, so that it is still seen to descend from what we started.
// Adopted processes stay our children after it is gone.
class OrphanAdoption {
public:
    OrphanAdoption();
    ~OrphanAdoption();
    OrphanAdoption(const OrphanAdoption&) = delete;
    OrphanAdoption& operator=(const OrphanAdoption&) = delete;

private:
    bool turnedOn_ = false;  // it was off before: turned off again at the end
};

// The parent id of every process now running (zombies left out).
std::map<pid_t, pid_t> ProcessParents();

// The children of this process, ended ones not yet reaped (zombies) among
// them, each with its start time.
std::vector<ProcessIdentity> OwnChildren();

// All descendants of `pid` (children, grandchildren, ...), without `pid`.
std::vector<pid_t> ProcessDescendants(pid_t pid);

// Called right before every signal a tree stop sends (the process and the
// signal), so that a caller can log it, or a test cut the stop short there.
using SignalHook = std::function<void(pid_t target, int signal)>;

// Ends a process and everything below it without ever freezing any of them,
// so that a stop cut short at any point leaves the tree running or ending,
// never stopped while it holds its ports. The root is asked first (SIGTERM:
// a server's master ends its own children); what is left after `grace` is
// ended from outside, children before the root, SIGTERM until `deadline`,
// then SIGKILL. A pid the system has given to another program since is
// never signalled. False for ids that must never be signalled (0, 1, our
// own); otherwise true when the root has ended.
bool StopProcessTree(pid_t root, std::chrono::milliseconds grace, std::chrono::milliseconds deadline,
                     const SignalHook& beforeSignal = {});

// StopProcessTree with twice `grace` as its deadline. False without doing
// anything for ids that must never be signalled or a process that does not
// exist; true when the signals went out.
bool TerminateProcessTree(pid_t pid, std::chrono::milliseconds grace);

// Whether this process may inspect and signal processes of other users.
bool HasProcessDebugCapability();

// The environment of a process (NAME -> value); nothing when it cannot be read.
std::optional<std::map<std::string, std::string>> ProcessEnvironment(pid_t pid);

}  // namespace platform
