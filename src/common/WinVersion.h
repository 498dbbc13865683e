#pragma once
// The running system's name and whether the programs support it.
#include <atomic>
#include <map>
#include <string>

// Set by GetOSVersionName when the system is supported; false until then.
extern std::atomic<bool> g_isServer2008OrWin7OrLater;

// What identifies a Windows release.
struct WindowsVersionInfo {
    unsigned major = 0;
    unsigned minor = 0;
    bool platformNT = true;       // false: the Windows 9x line
    bool workstation = false;
    bool amd64 = false;
    bool serverR2 = false;        // the R2 system metric of Server 2003
};

// The name of a Windows release and whether it is Server 2008 / Windows 7 or later.
std::wstring WindowsVersionName(const WindowsVersionInfo& info, bool& supported);

// The name of a Linux system from its os-release fields, and whether it is one
// the programs support (Debian 12 or later, Ubuntu 22.04 or later).
std::wstring LinuxVersionName(const std::map<std::string, std::string>& osRelease, bool& supported);

// The name of the running system ("unknown OperatingSystem." when it cannot
// be told); sets g_isServer2008OrWin7OrLater.
std::wstring GetOSVersionName();
