#pragma once
// What under a program folder's Config/ other local users could read: every
// folder below it must be 0700 and every file without group or other bits,
// the user manual aside. Links are listed, never followed.
#include <string>

namespace testsupport {

// One line per entry that is open to others ("Config/Backup 0755"), empty
// when there is none. A missing Config/ is reported too.
std::string OpenStateEntries(const std::string& programDir);

// Gives an installation the modes an older one left: files 0644, folders 0755.
void OpenUpState(const std::string& programDir);

}  // namespace testsupport
