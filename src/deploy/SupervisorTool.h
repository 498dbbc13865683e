#pragma once
// The supervisors' own command-line tools (systemctl, sv), run bounded, and
// how their results read as a reason.
#include <chrono>
#include <string>
#include <vector>

#include "platform/Spawn.h"

// Runs the system's `tool` with the arguments; a tool that is not installed
// is a result that did not start, its output saying so.
platform::CommandResult RunSupervisorTool(const char* tool, std::vector<std::string> args,
                                          std::chrono::milliseconds wait);

// True when the tool ran and exited with 0; otherwise false with "<what>
// ..." in *why.
bool SupervisorToolSucceeded(const platform::CommandResult& r, const std::string& what, std::string* why);
