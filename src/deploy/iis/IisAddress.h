#pragma once
// Addresses as IIS bindings and the SSL table write them.
#include <string>

#include "common/Utf8Conv.h"
#include "platform/HResult.h"

namespace iis {

inline bool Failed(platform::HRESULT hr) { return hr < 0; }

// A binding's IP part that stands for every address of the machine.
inline bool IsAllIps(const std::wstring& ip) { return ip.empty() || ip == L"*"; }

// The SSL table's address for a binding's IP.
inline std::wstring TableIp(const std::wstring& ip) { return IsAllIps(ip) ? L"0.0.0.0" : ip; }

// "address:port" as the SSL table takes it (an IPv6 address in brackets).
inline std::string IpPort(const std::wstring& ip, int port) {
    std::string a = WideToUtf8(ip);
    if (a.find(':') != std::string::npos && a.front() != '[') a = "[" + a + "]";
    return a + ":" + std::to_string(port);
}

}  // namespace iis
