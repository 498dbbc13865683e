#include "platform/OpenUrl.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>

#include <string>

#include "platform/Spawn.h"
#include "platform/SystemProgram.h"

namespace platform {
namespace {

bool IsWebUrl(std::string_view url) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
        if (url.size() > scheme.size() && strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) return true;
    return false;
}

// The login name of the desktop user who started us through sudo or pkexec;
// empty when we run as that user already or nobody else is known.
std::string DesktopUserName() {
    if (geteuid() != 0) return std::string();
    for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* text = std::getenv(variable);
        if (!text || !*text) continue;
        char* end = nullptr;
        const unsigned long uid = std::strtoul(text, &end, 10);
        if (*end || uid == 0) continue;
        struct passwd entry {};
        struct passwd* found = nullptr;
        char buffer[4096];
        if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found)
            return found->pw_name;
    }
    return std::string();
}

}  // namespace

bool OpenUrlInBrowser(std::string_view url) {
    // A page address is one argument and never a command line; anything but a
    // web address could make the opener run or show a local file.
    if (!IsWebUrl(url) || url.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
    for (const char* opener : {"xdg-open", "sensible-browser"}) {
        const std::string program = FindSystemProgram(opener);
        if (program.empty()) continue;
        // A browser never runs as root for a desktop user who only raised
        // the program's rights.
        const std::string user = DesktopUserName();
        if (user.empty()) return StartDetached({program, std::string(url)}, "/");
        const std::string runuser = FindSystemProgram("runuser");
        if (runuser.empty()) return false;
        return StartDetached({runuser, "-u", user, "--", program, std::string(url)}, "/");
    }
    return false;
}

}  // namespace platform
