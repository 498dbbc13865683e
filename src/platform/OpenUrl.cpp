#include "platform/OpenUrl.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <string>
#include <vector>

#include "platform/Spawn.h"
#include "platform/SystemProgram.h"

namespace platform {
namespace {

// How long the opener has to say that it found no browser.
constexpr std::chrono::milliseconds kOpenerVerdict{3000};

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

bool OpenUrlInBrowser(std::string_view url, std::string* why) {
    auto fail = [why](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    // A page address is one argument and never a command line; anything but a
    // web address could make the opener run or show a local file.
    if (!IsWebUrl(url) || url.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        return fail("not a web address");
    for (const char* opener : {"xdg-open", "sensible-browser"}) {
        const std::string program = FindSystemProgram(opener);
        if (program.empty()) continue;
        std::vector<std::string> argv = {program, std::string(url)};
        // A browser never runs as root for a desktop user who only raised
        // the program's rights.
        if (const std::string user = DesktopUserName(); !user.empty()) {
            const std::string runuser = FindSystemProgram("runuser");
            if (runuser.empty()) return fail("runuser is missing");
            argv.insert(argv.begin(), {runuser, "-u", user, "--"});
        }
        RunOptions options;
        options.workDir = "/";
        options.newSession = true;
        options.leaveRunning = true;  // the opener may wait for the browser it started
        const CommandResult run = RunCommand(argv, kOpenerVerdict, options);
        if (!run.started) return fail(std::string(opener) + " cannot be started");
        if (!run.exited || run.exitCode == 0) return true;
        std::string output = run.output;
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
        return fail(std::string(opener) + " ended with code " + std::to_string(run.exitCode) +
                    (output.empty() ? std::string() : ": " + output));
    }
    return fail("no opener (xdg-open, sensible-browser) is installed");
}

}  // namespace platform
