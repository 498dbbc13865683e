#pragma once
// Waits of a server restart: the old process must be gone before a new one
// is started (else it still holds its ports), and a start counts only once
// the server listens again.
#include <chrono>
#include <cstdint>
#include <vector>

// The process listening on `port`: false (pid 0) when none does or the port
// is no TCP port.
bool ListenerOf(int port, std::uint32_t& pid);

// True when the process has ended within `timeout` (pid 0: nothing to wait for).
bool WaitForProcessEnd(std::uint32_t pid, std::chrono::milliseconds timeout);

// Whether a start needs every port of its list listened on, or one of them
// (a server whose sites may sit on either).
enum class ListenOn { EveryPort, AnyPort };

// True when the ports of the list (every one, or one) have a listener other
// than `oldPid` within `timeout`; listenerPid receives the listener of the
// first port that has one. When `started` names the new process, the wait
// ends (false) as soon as it has ended: a server that gave up will not
// listen any more.
bool WaitForListeners(const std::vector<int>& ports, std::uint32_t oldPid, std::chrono::milliseconds timeout,
                      std::uint32_t& listenerPid, std::uint32_t started = 0, ListenOn need = ListenOn::EveryPort);
