/*
 * Names the running operating system and decides whether the programs support it. GetOSVersionName
 * reads the os-release fields, passes them to LinuxVersionName and stores the verdict in the
 * shared atomic flag. WindowsVersionName maps a Windows major/minor pair to a release name, with
 * the same output pattern, but GetOSVersionName does not call it.
 */
#include "common/WinVersion.h"

#include <cstdlib>

#include "common/Utf8Conv.h"
#include "platform/OsRelease.h"

std::atomic<bool> g_isServer2008OrWin7OrLater{false};

namespace {

constexpr const wchar_t* kUnknown = L"unknown OperatingSystem.";

// "22.04" -> 2204, "12" -> 1200; 0 when it does not start with a number.
unsigned VersionNumber(const std::string& text) {
    char* end = nullptr;
    unsigned long major = std::strtoul(text.c_str(), &end, 10);
    if (end == text.c_str()) return 0;
    // The minor part is taken modulo 100 and added to major times 100, so '22.04' gives 22*100+4 =
    // 2204 and '12' gives 1200.
    unsigned long minor = (*end == '.') ? std::strtoul(end + 1, nullptr, 10) : 0;
    return static_cast<unsigned>(major * 100 + (minor % 100));
}

}  // namespace

std::wstring WindowsVersionName(const WindowsVersionInfo& v, bool& supported) {
    // Every path starts unsupported; only Server 2008 and the 6.1 to 6.3 releases set it to true.
    supported = false;
    if (v.major == 4 && v.minor == 0) return v.platformNT ? L"Microsoft Windows NT 4.0" : L"Microsoft Windows 95";
    if (v.major == 4 && v.minor == 10) return L"Microsoft Windows 98";
    if (v.major == 4 && v.minor == 90) return L"Microsoft Windows Me";
    if (v.major == 5 && v.minor == 0) return L"Microsoft Windows 2000";
    if (v.major == 5 && v.minor == 1) return L"Microsoft Windows XP";
    if (v.major == 5 && v.minor == 2) {
        if (v.workstation && v.amd64) return L"Microsoft Windows XP Professional x64 Edition";
        return v.serverR2 ? L"Microsoft Windows Server 2003 R2" : L"Microsoft Windows Server 2003";
    }
    if (v.major == 6 && v.minor == 0) {
        if (v.workstation) return L"Microsoft Windows Vista";
        supported = true;
        return L"Microsoft Windows Server 2008";
    }
    // Minor 0 was handled above, so this branch covers 6.1, 6.2 and 6.3, with 6.3 taken by the
    // default case.
    if (v.major == 6 && v.minor <= 3) {
        supported = true;
        switch (v.minor) {
            case 1: return v.workstation ? L"Microsoft Windows 7" : L"Microsoft Windows Server 2008 R2";
            case 2: return v.workstation ? L"Microsoft Windows 8" : L"Microsoft Windows Server 2012";
            default: return v.workstation ? L"Microsoft Windows 8.1" : L"Microsoft Windows Server 2012 R2";
        }
    }
    return kUnknown;
}

std::wstring LinuxVersionName(const std::map<std::string, std::string>& osRelease, bool& supported) {
    supported = false;
    auto field = [&](const char* key) {
        auto it = osRelease.find(key);
        return it == osRelease.end() ? std::string() : it->second;
    };
    const std::string id = field("ID");
    const unsigned version = VersionNumber(field("VERSION_ID"));
    supported = (id == "debian" && version >= 1200) || (id == "ubuntu" && version >= 2204);
    std::string name = field("PRETTY_NAME");
    if (name.empty()) {
        name = field("NAME");
        // Without PRETTY_NAME, NAME and VERSION_ID are joined with a space; if NAME is missing as
        // well, the unknown text is returned.
        if (!name.empty() && !field("VERSION_ID").empty()) name += " " + field("VERSION_ID");
    }
    return name.empty() ? std::wstring(kUnknown) : Utf8ToWideLenient(name);
}

std::wstring GetOSVersionName() {
    // The flag is cleared first so that a failed read of os-release leaves it false.
    g_isServer2008OrWin7OrLater = false;
    auto osRelease = platform::ReadOsRelease();
    if (!osRelease) return kUnknown;
    bool supported = false;
    std::wstring name = LinuxVersionName(*osRelease, supported);
    g_isServer2008OrWin7OrLater = supported;
    return name;
}
