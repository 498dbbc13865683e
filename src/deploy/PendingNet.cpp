/*
 * Resolves a name to an IPv4 text through getaddrinfo and compares two names by it. GetSiteAddrIP
 * keeps the address of the last result listed, or returns empty when resolution fails.
 */
#include "deploy/PendingNet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "common/Utf8Conv.h"

std::wstring CNetManager::GetSiteAddrIP(const std::wstring& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(WideToUtf8(name).c_str(), nullptr, &hints, &res) != 0) return L"";
    std::wstring ip;
    for (addrinfo* p = res; p; p = p->ai_next) {
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
        ip = Utf8ToWideLenient(buf);
    }
    freeaddrinfo(res);
    return ip;
}

bool CNetManager::IsSiteAddrHaveSameIP(const std::wstring& a, const std::wstring& b) {
    std::wstring ia = GetSiteAddrIP(a), ib = GetSiteAddrIP(b);
    // Two names that both fail to resolve never count as the same.
    return !ia.empty() && ia == ib;
}
