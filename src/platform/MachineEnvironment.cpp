/*
 * Parses the machine-wide environment file into a name-to-value map. ReadMachineEnvironment reads
 * etc/environment under the machine root through ReadWholeFile and passes the text to
 * ParseEnvironmentFile. The parser trims each line and keeps only the lines it can split at an
 * "=".
 */
#include "platform/MachineEnvironment.h"

#include <sstream>

#include "platform/FileRead.h"
#include "platform/MachineRoot.h"

namespace platform {
namespace {

// Strips spaces, tabs and carriage returns from both ends, so CRLF files parse like LF ones; an
// all-blank line becomes empty.
std::string Trim(std::string text) {
    const char* blanks = " \t\r";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::map<std::string, std::string> ParseEnvironmentFile(std::string_view text) {
    std::map<std::string, std::string> result;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        line = Trim(line);
        if (line.empty() || line.front() == '#') continue;
        // The prefix is matched after trimming, so "  export A=1" counts too; 7 is the length of
        // "export ".
        if (line.starts_with("export ")) line = Trim(line.substr(7));
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string name = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        // Quotes come off only when the same character opens and closes the value: "\"a b\"" gives
        // a b, while "\"a'" stays as written; no escapes are undone.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // A later line for the same name replaces the earlier one.
        result[name] = value;
    }
    return result;
}

std::optional<std::map<std::string, std::string>> ReadMachineEnvironment() {
    std::string text;
    if (!ReadWholeFile(MachinePath("etc/environment"), text)) return std::nullopt;
    return ParseEnvironmentFile(text);
}

}  // namespace platform
