#pragma once
// Waits of a server restart: the old process must be gone before a new one
// is started (else it still holds its ports); who listens on a port. When a
// start counts is ServerStartJudge's.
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
