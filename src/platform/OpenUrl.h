#pragma once
// Opening a web page in the user's browser, through the desktop's opener
// (xdg-open, else Debian's sensible-browser; both honour $BROWSER).
#include <string_view>

namespace platform {

// Starts the opener for an http or https URL and does not wait for it. False
// when the URL is of another kind (a file, a program, an option), or no opener
// could be started.
bool OpenUrlInBrowser(std::string_view url);

}  // namespace platform
