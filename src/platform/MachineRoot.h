#pragma once
// Every machine-wide location (service registrations, lock files, the machine
// environment, the certificate store, ...) is resolved under one root folder,
// taken from VANTREO_ROOT and "/" when that is unset or empty. Read on every
// call so that a process can be pointed at another tree before it starts work.
#include <string>
#include <string_view>

namespace platform {

// The root folder, always ending with "/".
std::string MachineRoot();
// The root joined with a path relative to it ("etc/environment"); a leading
// "/" of the relative path is ignored.
std::string MachinePath(std::string_view relative);

}  // namespace platform
