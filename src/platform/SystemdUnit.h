#pragma once
// The unit file through which a service is registered with systemd.
#include <optional>
#include <string>

#include "platform/ServiceManager.h"

namespace platform {

// The text of <name>.service for the definition; nothing when the definition
// cannot be expressed safely (bad name, relative program, line breaks).
std::optional<std::string> MakeSystemdUnit(const ServiceDefinition& definition);

// Where registered units are written: etc/systemd/system/ under the machine root.
std::string SystemdUnitPath(const std::string& name);

}  // namespace platform
