#include "platform/OpenUrl.h"

#include <strings.h>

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

}  // namespace

bool OpenUrlInBrowser(std::string_view url) {
    // A page address is one argument and never a command line; anything but a
    // web address could make the opener run or show a local file.
    if (!IsWebUrl(url) || url.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
    for (const char* opener : {"xdg-open", "sensible-browser"}) {
        const std::string program = FindSystemProgram(opener);
        if (!program.empty()) return StartDetached({program, std::string(url)}, "/");
    }
    return false;
}

}  // namespace platform
