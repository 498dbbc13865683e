#pragma once
// The machine-wide environment: the variables of /etc/environment (under the
// machine root) that every login and service starts with.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// NAME -> value of the file's "NAME=value" lines (an optional "export ", one
// pair of surrounding quotes removed, "#" lines ignored).
std::map<std::string, std::string> ParseEnvironmentFile(std::string_view text);

// The machine's variables; nothing when the file cannot be read.
std::optional<std::map<std::string, std::string>> ReadMachineEnvironment();

}  // namespace platform
