#pragma once
// The unit file through which a service is registered with systemd.
#include <optional>
#include <string>

#include "platform/ServiceManager.h"

namespace platform {

// The text of <name>.service for the definition; nothing when the definition
// cannot be expressed safely (bad name, relative program, line breaks).
std::optional<std::string> MakeSystemdUnit(const ServiceDefinition& definition);

// A unit's text with its stop limited to the service's own process
// (KillMode=process in its [Service] section, any other KillMode there
// dropped); the text as it was when it has no [Service] section.
std::string WithStopOfMainProcessOnly(const std::string& unit);

// Where registered units are written: etc/systemd/system/ under the machine root.
std::string SystemdUnitPath(const std::string& name);

}  // namespace platform
