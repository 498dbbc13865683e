#pragma once
// Host-name resolution through the system's resolver (hosts file, DNS, ...).
#include <string>
#include <vector>

namespace platform {

// The IPv4 addresses of a host name as dotted texts, in the resolver's order
// of preference, repeats removed; empty when it does not resolve.
std::vector<std::string> ResolveIpv4(const std::string& hostName);

// Whether a dotted IPv4 text is an address of this machine, one a server can
// listen on (the wildcard 0.0.0.0 is not).
bool IsLocalIpv4Address(const std::string& address);

}  // namespace platform
