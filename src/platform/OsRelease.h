#pragma once
// The running system's identity from os-release.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// KEY -> value of os-release text (shell-style quoting and escapes undone).
std::map<std::string, std::string> ParseOsRelease(std::string_view text);

// etc/os-release under the machine root, else usr/lib/os-release; nothing
// when neither can be read.
std::optional<std::map<std::string, std::string>> ReadOsRelease();

}  // namespace platform
