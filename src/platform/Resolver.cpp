/*
 * Turns host names into IPv4 texts through getaddrinfo, and tells whether an IPv4 text belongs to
 * this machine by asking the kernel to bind a socket to it.
 */
#include "platform/Resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include "platform/UniqueFd.h"

namespace platform {

std::vector<std::string> ResolveIpv4(const std::string& hostName) {
    std::vector<std::string> result;
    if (hostName.empty()) return result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // The stream hint keeps getaddrinfo from giving each address once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // Every resolver error gives the same empty result; no reason is passed on.
    if (getaddrinfo(hostName.c_str(), nullptr, &hints, &list) != 0) return result;
    // The list is freed on every return path after this one.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, freeaddrinfo);
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
        // The linear search keeps the first position of a repeated address, so the resolver's
        // order survives.
        if (std::find(result.begin(), result.end(), text) == result.end()) result.emplace_back(text);
    }
    return result;
}

bool IsLocalIpv4Address(const std::string& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 || sa.sin_addr.s_addr == htonl(INADDR_ANY)) {
        return false;
    }
    // The kernel's own answer: binding succeeds only for an address one of
    // this machine's interfaces holds (port 0, so nothing is taken).
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A socket that cannot be made gives false. The descriptor is closed when fd goes out of
    // scope.
    return fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace platform
