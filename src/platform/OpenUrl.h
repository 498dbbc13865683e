#pragma once
// Opening a web page in the user's browser, through the desktop's opener
// (xdg-open, else Debian's sensible-browser; both honour $BROWSER).
#include <string_view>

namespace platform {

// Starts the opener for an http or https URL and waits a moment for its
// verdict: an opener that finds no browser says so and ends at once, one that
// started a browser runs on or ends well. False when the URL is of another
// kind (a file, a program, an option), no opener could be started, or the
// opener failed; *why then tells what happened.
bool OpenUrlInBrowser(std::string_view url, std::string* why = nullptr);

}  // namespace platform
