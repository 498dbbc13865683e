/*
 * Tests naming of the operating system: WindowsVersionName maps a WindowsVersionInfo to a release
 * name, LinuxVersionName builds one from os-release fields, and both report through a bool
 * reference whether that release is supported. GetOSVersionName reads etc/os-release below a
 * temporary root and stores the support result in the global g_isServer2008OrWin7OrLater, so the
 * flag is checked right after each call.
 */
#include "common/WinVersion.h"

#include <gtest/gtest.h>

#include "support/TempRoot.h"

namespace {

// Only 6.0 server through 6.3 are supported; 6.0 workstation is not, and 6.4 or 10.0 give the
// unknown name and false. The fields after major and minor choose between names sharing a version.
TEST(WinVersion, NamesAndSupportOfEveryRelease) {
    struct {
        WindowsVersionInfo info;
        const wchar_t* name;
        bool supported;
    } cases[] = {
        {{4, 0, true}, L"Microsoft Windows NT 4.0", false},
        {{4, 0, false}, L"Microsoft Windows 95", false},
        {{4, 10, false}, L"Microsoft Windows 98", false},
        {{4, 90, false}, L"Microsoft Windows Me", false},
        {{5, 0}, L"Microsoft Windows 2000", false},
        {{5, 1, true, true}, L"Microsoft Windows XP", false},
        {{5, 2, true, true, true}, L"Microsoft Windows XP Professional x64 Edition", false},
        {{5, 2, true, true, false, true}, L"Microsoft Windows Server 2003 R2", false},
        {{5, 2, true, false, true, false}, L"Microsoft Windows Server 2003", false},
        {{6, 0, true, true}, L"Microsoft Windows Vista", false},
        {{6, 0, true, false}, L"Microsoft Windows Server 2008", true},
        {{6, 1, true, true}, L"Microsoft Windows 7", true},
        {{6, 1, true, false}, L"Microsoft Windows Server 2008 R2", true},
        {{6, 2, true, true}, L"Microsoft Windows 8", true},
        {{6, 2, true, false}, L"Microsoft Windows Server 2012", true},
        {{6, 3, true, true}, L"Microsoft Windows 8.1", true},
        {{6, 3, true, false}, L"Microsoft Windows Server 2012 R2", true},
        {{6, 4, true, false}, L"unknown OperatingSystem.", false},
        {{10, 0, true, false}, L"unknown OperatingSystem.", false},
    };
    for (auto& c : cases) {
        // The flag starts as the opposite of the expected value, so a pass shows the function
        // wrote it in every case.
        bool supported = !c.supported;
        EXPECT_EQ(WindowsVersionName(c.info, supported), c.name);
        EXPECT_EQ(supported, c.supported) << c.info.major << "." << c.info.minor;
    }
}

// PRETTY_NAME is used as is when present; otherwise NAME and VERSION_ID are joined by a space, so
// Ubuntu and 22.04 give "Ubuntu 22.04". Debian 12 and Ubuntu 22.04 are supported, Debian 11 and
// Ubuntu 20.10 are not, and an ID without VERSION_ID gives the unknown name.
TEST(WinVersion, LinuxSystemsFromOsRelease) {
    struct {
        std::map<std::string, std::string> fields;
        const wchar_t* name;
        bool supported;
    } cases[] = {
        {{{"ID", "debian"}, {"VERSION_ID", "12"}, {"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"}},
         L"Debian GNU/Linux 12 (bookworm)", true},
        {{{"ID", "debian"}, {"VERSION_ID", "11"}, {"PRETTY_NAME", "Debian GNU/Linux 11 (bullseye)"}},
         L"Debian GNU/Linux 11 (bullseye)", false},
        {{{"ID", "ubuntu"}, {"VERSION_ID", "22.04"}, {"NAME", "Ubuntu"}}, L"Ubuntu 22.04", true},
        {{{"ID", "ubuntu"}, {"VERSION_ID", "20.10"}, {"NAME", "Ubuntu"}}, L"Ubuntu 20.10", false},
        {{{"ID", "debian"}}, L"unknown OperatingSystem.", false},  // testing/sid carry no version
        {{}, L"unknown OperatingSystem.", false},
    };
    for (auto& c : cases) {
        bool supported = !c.supported;
        EXPECT_EQ(LinuxVersionName(c.fields, supported), c.name);
        EXPECT_EQ(supported, c.supported);
    }
}

TEST(WinVersion, GetOSVersionNameSetsTheFlagFromTheMachine) {
    TempRoot root;
    // The quotes around the value are removed before the name is used and the version is checked.
    root.Write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n");
    EXPECT_EQ(GetOSVersionName(), L"Debian GNU/Linux 12 (bookworm)");
    EXPECT_TRUE(g_isServer2008OrWin7OrLater);

    root.Write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"10\"\n");
    EXPECT_EQ(GetOSVersionName(), L"Debian GNU/Linux 10");
    EXPECT_FALSE(g_isServer2008OrWin7OrLater);

    // With no name fields at all the flag is still set from ID and VERSION_ID.
    root.Write("etc/os-release", "ID=debian\nVERSION_ID=12\n");
    GetOSVersionName();
    EXPECT_TRUE(g_isServer2008OrWin7OrLater);
    // path() ends with a separator, as the relative name is joined to it directly; with no file
    // the name is unknown and the flag is cleared.
    std::filesystem::remove(root.path() + "etc/os-release");
    EXPECT_EQ(GetOSVersionName(), L"unknown OperatingSystem.");
    EXPECT_FALSE(g_isServer2008OrWin7OrLater);
}

}  // namespace
