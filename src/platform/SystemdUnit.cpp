#include "platform/SystemdUnit.h"

#include "platform/MachineRoot.h"

namespace platform {
namespace {

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// One ExecStart word: double-quoted with C escapes; "%" and "$" doubled so
// that systemd expands neither specifiers nor variables in it.
std::string QuoteWord(const std::string& word) {
    std::string out = "\"";
    for (char c : word) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

std::string EscapeSpecifiers(const std::string& text) {
    std::string out;
    for (char c : text) out += (c == '%') ? std::string("%%") : std::string(1, c);
    return out;
}

}  // namespace

std::optional<std::string> MakeSystemdUnit(const ServiceDefinition& definition) {
    if (!IsValidServiceName(definition.name) || definition.command.empty() || definition.command[0].empty() ||
        definition.command[0].front() != '/')
        return std::nullopt;
    for (const std::string& arg : definition.command)
        if (HasLineBreak(arg) || arg.find('\0') != std::string::npos) return std::nullopt;
    if (HasLineBreak(definition.description) || HasLineBreak(definition.workDir)) return std::nullopt;
    if (!definition.workDir.empty() && definition.workDir.front() != '/') return std::nullopt;

    std::string unit = "[Unit]\n";
    std::string description = definition.description.empty() ? definition.name : definition.description;
    unit += "Description=" + EscapeSpecifiers(description) + "\n";
    unit += "\n[Service]\n";
    // A notifying service counts as started only once it says it is ready.
    unit += definition.notifiesReady ? "Type=notify\nNotifyAccess=main\n" : "Type=simple\n";
    unit += "ExecStart=";
    for (std::size_t i = 0; i < definition.command.size(); ++i) {
        if (i) unit += ' ';
        unit += QuoteWord(definition.command[i]);
    }
    unit += "\n";
    // A path setting takes the rest of its line as it stands: no quotes, only
    // specifiers to escape.
    if (!definition.workDir.empty()) unit += "WorkingDirectory=" + EscapeSpecifiers(definition.workDir) + "\n";
    unit += "Restart=no\n";
    // A stop ends the service's own process alone: a web server it started
    // again without a supervisor lands in its control group, and the default
    // stop would signal every process there, that server with it.
    unit += "KillMode=process\n";
    unit += "\n[Install]\nWantedBy=multi-user.target\n";
    return unit;
}

std::string WithStopOfMainProcessOnly(const std::string& unit) {
    std::string out;
    bool inService = false, added = false;
    auto close = [&] {
        if (inService && !added) {
            if (!out.empty() && out.back() != '\n') out += '\n';
            // Before the blank lines that end the section.
            std::size_t at = out.size();
            while (at >= 2 && out[at - 1] == '\n' && out[at - 2] == '\n') --at;
            out.insert(at, "KillMode=process\n");
            added = true;
        }
    };
    for (std::size_t at = 0; at < unit.size();) {
        const std::size_t end = unit.find('\n', at);
        const std::string line = unit.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        at = end == std::string::npos ? unit.size() : end + 1;
        const std::size_t text = line.find_first_not_of(" \t");
        if (text != std::string::npos && line[text] == '[') {
            close();
            inService = line.compare(text, 9, "[Service]") == 0;
        } else if (inService && text != std::string::npos && line.compare(text, 9, "KillMode=") == 0) {
            continue;
        }
        out += line;
    }
    close();
    return out;
}

std::string SystemdUnitPath(const std::string& name) {
    return MachinePath("etc/systemd/system/") + name + ".service";
}

}  // namespace platform
