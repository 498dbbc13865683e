#pragma once
// How a running Tomcat JVM was started, so that the restart brings back the
// same JVM: the same user, groups, environment, command line, folder and log
// file. A Tomcat that ran as its own user and with its service's options
// must never come back as root or without them.
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/SpawnAs.h"

// Read from /proc/<pid>: cmdline, environ, status (Uid, Gid, Groups), cwd and
// where its standard output goes (a regular file only). program is the
// executable (exePath). Nothing when the process cannot be read whole.
std::optional<platform::UserLaunch> ReadJvmLaunch(pid_t pid, const std::string& program);

// Whether the launch may run: as another user always; as root only when the
// program and the folders it is told to use (CATALINA_HOME, CATALINA_BASE)
// are root's alone. why receives the reason for a false answer.
bool IsLaunchTrusted(const platform::UserLaunch& launch, const std::string& home, const std::string& base,
                     std::string* why);
