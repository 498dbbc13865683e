/*
 * Reads os-release into a key-to-value map. ReadOsRelease takes the first of the two candidate
 * files under the machine root that can be read. ParseOsRelease splits each KEY=value line, and
 * Unquote removes shell-style quoting from the value.
 */
#include "platform/OsRelease.h"

#include <sstream>

#include "platform/FileRead.h"
#include "platform/MachineRoot.h"

namespace platform {
namespace {

// Inside double quotes a backslash keeps the next character, so "a\"b" gives a"b; single quotes
// keep everything literally; text after the closing quote is dropped.
std::string Unquote(std::string_view value) {
    if (value.empty()) return {};
    char quote = value.front();
    if (quote != '"' && quote != '\'') return std::string(value);
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
        char c = value[i];
        if (c == quote) break;
        if (quote == '"' && c == '\\' && i + 1 < value.size()) c = value[++i];
        out += c;
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> ParseOsRelease(std::string_view text) {
    std::map<std::string, std::string> result;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        // Unlike the environment parser, neither key nor value is trimmed here.
        result[line.substr(0, eq)] = Unquote(std::string_view(line).substr(eq + 1));
    }
    return result;
}

std::optional<std::map<std::string, std::string>> ReadOsRelease() {
    for (const char* relative : {"etc/os-release", "usr/lib/os-release"}) {
        std::string text;
        if (!ReadWholeFile(MachinePath(relative), text)) continue;
        return ParseOsRelease(text);
    }
    return std::nullopt;
}

}  // namespace platform
