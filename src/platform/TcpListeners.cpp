/*
 * Finds the TCP sockets that listen for IPv4 connections, and which process owns one.
 * ParseTcpListenTable reads the kernel's table text row by row, using ParseHexWord for the hex
 * address words and Ipv4Text or Ipv6AcceptsIpv4 to turn them into dotted IPv4 text.
 * ReadTcpListeners runs it on both tables, sorting only the IPv4 rows. FindSocketOwner starts from
 * a row's inode: it scans the descriptor links of every visible process, then uses ProcessParents
 * to choose among the holders.
 */
#include "platform/TcpListeners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>

#include "platform/FileRead.h"
#include "platform/Process.h"

namespace platform {
namespace {

constexpr int kListenState = 0x0A;

// Takes exactly eight hex digits of either case, most significant first, so "0100007F" gives
// 0x0100007F; a sign, a shorter word or any other character fails.
bool ParseHexWord(std::string_view text, std::uint32_t& value) {
    if (text.size() != 8) return false;
    value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return false;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
}

// The kernel prints each 32-bit word of the address in host byte order.
std::string Ipv4Text(std::uint32_t hostWord) {
    // The word goes into s_addr without htonl because its bytes in memory are already in network
    // order: on a little-endian host 0x0100007F is stored as 7F 00 00 01, which inet_ntop prints
    // as 127.0.0.1.
    in_addr address{};
    address.s_addr = hostWord;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// "ADDR:PORT" of the IPv6 table; answers the IPv4 view of the address when the
// socket accepts IPv4 connections.
bool Ipv6AcceptsIpv4(std::string_view hex, std::string& ipv4) {
    if (hex.size() != 32) return false;
    std::uint32_t words[4];
    for (int i = 0; i < 4; ++i)
        if (!ParseHexWord(hex.substr(static_cast<std::size_t>(i) * 8, 8), words[i])) return false;
    if (words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0) {
        ipv4 = "0.0.0.0";
        return true;
    }
    // An IPv4-mapped address is ::ffff:a.b.c.d. Each word was parsed as printed in host order, so
    // the ffff word is compared against htonl(0x0000FFFF), and the last word is already in the
    // form Ipv4Text takes.
    if (words[0] == 0 && words[1] == 0 && words[2] == htonl(0x0000FFFF)) {
        ipv4 = Ipv4Text(words[3]);
        return true;
    }
    return false;
}

}  // namespace

std::vector<TcpListener> ParseTcpListenTable(std::string_view text, bool ipv6) {
    std::vector<TcpListener> rows;
    std::istringstream lines{std::string(text)};
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        // The state is read as hex, so "0A" equals kListenState; text that is not hex reads as 0
        // and the row is dropped.
        if (std::strtol(state.c_str(), nullptr, 16) != kListenState) continue;
        std::size_t colon = local.find(':');
        if (colon == std::string::npos || local.size() - colon - 1 != 4) continue;
        TcpListener row;
        row.fromIpv6Table = ipv6;
        row.port = static_cast<std::uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
        row.inode = std::strtoul(inode.c_str(), nullptr, 10);
        std::string_view hex = std::string_view(local).substr(0, colon);
        if (ipv6) {
            if (!Ipv6AcceptsIpv4(hex, row.address)) continue;
        } else {
            std::uint32_t word = 0;
            if (!ParseHexWord(hex, word)) continue;
            row.address = Ipv4Text(word);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The IPv4 rows are stable-sorted by numeric address, then by port, so equal rows keep their table
// order; the IPv6 rows are appended unsorted. An unreadable tcp6 file just means no IPv6 rows.
std::optional<std::vector<TcpListener>> ReadTcpListeners() {
    std::string v4;
    if (!ReadWholeFile("/proc/net/tcp", v4)) return std::nullopt;
    std::vector<TcpListener> rows = ParseTcpListenTable(v4, false);
    auto numeric = [](const TcpListener& row) {
        in_addr a{};
        inet_pton(AF_INET, row.address.c_str(), &a);
        return ntohl(a.s_addr);
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const TcpListener& a, const TcpListener& b) {
        auto na = numeric(a), nb = numeric(b);
        return na != nb ? na < nb : a.port < b.port;
    });
    std::string v6;
    if (ReadWholeFile("/proc/net/tcp6", v6)) {
        std::vector<TcpListener> more = ParseTcpListenTable(v6, true);
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}

// Inode 0 means no socket. A process whose fd folder cannot be opened is passed over, so only
// visible holders are considered.
pid_t FindSocketOwner(unsigned long inode) {
    if (inode == 0) return 0;
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::set<pid_t> holders;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return 0;
    while (dirent* entry = readdir(proc.get())) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        std::string fdDir = "/proc/" + std::string(entry->d_name) + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fdDir.c_str()), closedir);
        if (!fds) continue;
        char link[64];
        while (dirent* fd = readdir(fds.get())) {
            if (fd->d_name[0] == '.') continue;
            std::string path = fdDir + "/" + fd->d_name;
            ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
            if (n <= 0) continue;
            if (std::string_view(link, static_cast<std::size_t>(n)) == target) {
                holders.insert(static_cast<pid_t>(pid));
                break;
            }
        }
    }
    if (holders.empty()) return 0;
    std::map<pid_t, pid_t> parents = ProcessParents();
    // Returns the lowest id whose parent is not itself a holder, or whose parent the map does not
    // know; if every parent holds the socket too, the lowest holder is returned.
    for (pid_t pid : holders) {  // ascending: the lowest id among equals
        auto parent = parents.find(pid);
        if (parent == parents.end() || !holders.count(parent->second)) return pid;
    }
    return *holders.begin();
}

}  // namespace platform
