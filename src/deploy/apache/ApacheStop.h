#pragma once
// Ending an httpd that runs as a plain process. The master is asked to stop
// the way `httpd -k stop` asks it (SIGTERM: it ends its children itself and
// removes its pid file); only what is left after a bounded wait is ended
// from outside, member by member, SIGTERM and then SIGKILL. No process is
// ever frozen (SIGSTOP): a stop cut short at any point leaves the server
// running or ending, never stopped and holding its ports.
#include <sys/types.h>

#include <chrono>
#include <functional>

// Called right before every signal the stop sends (the process and the
// signal), so that a caller can log, or a test cut the stop short there.
using ApacheSignalHook = std::function<void(pid_t target, int signal)>;

// True when the master has ended within `deadline`; the first `grace` of it
// is the master's own. pid <= 1, our own pid or a process that is gone:
// nothing is signalled (true when it is gone).
bool StopApacheTree(pid_t master, std::chrono::milliseconds grace, std::chrono::milliseconds deadline,
                    const ApacheSignalHook& beforeSignal = {});
