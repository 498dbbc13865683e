#pragma once
// What "iisreset /stop" and "iisreset /start" do here: stop or start the IIS
// service ("W3SVC") through the machine's service supervisor and wait for it
// to get there.
#include <chrono>

namespace platform {

inline constexpr const char* kIisServiceName = "W3SVC";

enum class IisResetCommand { Stop, Start };

// 0 when the service is stopped, or runs and keeps running; else an errno
// value: ENOENT when the service is not registered, ETIMEDOUT when it did not
// get there within `timeout` (a stop that runs out of time kills the service).
int IisReset(IisResetCommand command, std::chrono::milliseconds timeout);

}  // namespace platform
