#pragma once
// What under a program folder's Config/ other local users could read: every
// folder below it must be 0700 and every file without group or other bits,
// the user manual aside. Links are listed, never followed.
#include <string>

namespace testsupport {

// One line per entry that is open to others ("Config/Backup 0755"), empty
// when there is none. A missing Config/ is reported too.
std::string OpenStateEntries(const std::string& programDir);

// A secret the shell that starts a server under test holds; the server's
// launch record then carries it.
inline constexpr const char* kShellSecret = "vantreo-shell-secret-7f3a";
inline constexpr const char* kShellSecretName = "VANTREO_SHELL_SECRET";

// What of a program folder's state other users could learn after a run:
// its open entries, and kShellSecret (plain or in the launch record's hex
// form) in the run's log RunLog/<logName> or its output. Empty when nothing.
std::string StateExposure(const std::string& programDir, const std::string& logName, const std::string& output);

// Whether the folder's undo record holds kShellSecret (in the launch record).
bool RecordHoldsShellSecret(const std::string& programDir);

// Gives an installation the modes an older one left: files 0644, folders 0755.
void OpenUpState(const std::string& programDir);

}  // namespace testsupport
