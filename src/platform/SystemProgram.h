#pragma once
// Helper programs (sv, systemctl, ...) are looked up in the system's own
// program folders only, never through PATH: these programs run as root, and a
// PATH entry that someone else can write to must not decide what runs.
#include <string>
#include <string_view>

namespace platform {

// Absolute path of an executable named `name` in /usr/sbin, /usr/bin, /sbin
// or /bin; empty when none is found.
std::string FindSystemProgram(std::string_view name);

}  // namespace platform
