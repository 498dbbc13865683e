#pragma once
// Host-name resolution through the system's resolver (hosts file, DNS, ...).
#include <string>
#include <vector>

namespace platform {

// The IPv4 addresses of a host name as dotted texts, in the resolver's order
// of preference, repeats removed; empty when it does not resolve.
std::vector<std::string> ResolveIpv4(const std::string& hostName);

}  // namespace platform
