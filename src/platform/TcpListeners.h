#pragma once
// The machine's listening TCP sockets with the process that owns each, read
// from /proc/net/tcp and /proc/net/tcp6.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct TcpListener {
    std::string address;        // dotted IPv4 text; "0.0.0.0" for a dual-stack "[::]" socket
    std::uint16_t port = 0;
    bool fromIpv6Table = false;
    unsigned long inode = 0;
};

// Parses the text of /proc/net/tcp (ipv6 = false) or /proc/net/tcp6 and keeps
// the listening rows that accept IPv4 connections: every row of the IPv4
// table, and from the IPv6 table the wildcard "[::]" (dual-stack) and
// IPv4-mapped addresses.
std::vector<TcpListener> ParseTcpListenTable(std::string_view text, bool ipv6);

// Every IPv4-reachable listener, IPv4 table first (sorted by address, then
// port), then the IPv6 table's. Nothing when /proc/net/tcp cannot be read.
std::optional<std::vector<TcpListener>> ReadTcpListeners();

// The process that owns the socket with this inode: of all processes holding
// it, the one whose parent does not hold it too (a server's master rather
// than the workers that inherited the socket). 0 when no holder is visible.
pid_t FindSocketOwner(unsigned long inode);

}  // namespace platform
