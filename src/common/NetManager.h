#pragma once
// The network questions of a deployment: who listens on a port, whether a
// domain name is acceptable and resolves, and the IPv4 addresses of names.
#include <cstdint>
#include <string>
#include <vector>

class CNetManager {
public:
    // True and the owning process id when a listener that accepts IPv4 on that
    // port exists and its process can be seen; false with pid 0 otherwise
    // (never true with 0). Throws "undefined" when the
    // listener table cannot be read.
    static bool GetListeningPortPid(unsigned int port, std::uint32_t& pid);
    // Removes all whitespace from the name (an empty result becomes "\"\""),
    // then true when it is a host name of at least 3 characters with a dot:
    // labels of letters, digits and inner hyphens, no wildcard.
    static bool IsValidDomainName(std::wstring& domain);
    // Acceptable (on a copy of the name) and resolves to an IPv4 address.
    static bool IsValidSiteAddr(const std::wstring& domain);
    // True when both names resolve and share an IPv4 address.
    static bool IsSiteAddrHaveSameIP(const std::wstring& first, const std::wstring& second);
    // The preferred IPv4 address of the name as dotted text; empty when it
    // does not resolve.
    static std::wstring GetSiteAddrIP(const std::wstring& domain);
    // Every IPv4 address of the name (white space removed), preferred first;
    // empty when it does not resolve.
    static std::vector<std::string> GetSiteAddrIPs(const std::wstring& domain);
};
