#pragma once
// A copy of the built Vantreo program in a program folder of its own below a
// temporary machine root, on a supported system, whose update host and
// feedback endpoint answer nothing, so its start-up checks fail at once
// instead of reaching out.
#include <filesystem>
#include <string>

#include "support/TempRoot.h"

// Gives the program folder ("…/opt/vantreo/", with its "Vantreo").
inline std::string MakeVantreoProgramFolder(const TempRoot& root) {
    const std::string dir = root.path() + "opt/vantreo/";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(VANTREO_BINARY_DIR "/Vantreo", dir + "Vantreo");
    root.Write("etc/os-release", "ID=debian\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    root.Write("etc/vantreo/Settings.xml",
               "<settings><updateHost>127.0.0.1:9</updateHost>"
               "<feedbackUrl>https://127.0.0.1:9/ReceiveFeedbackServer</feedbackUrl></settings>");
    return dir;
}
