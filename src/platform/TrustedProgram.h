#pragma once
// Whether a program found through a running server may be started with our
// rights: the server's executable is located by whoever listens on a port,
// so before running it as root we make sure no other user could have put it
// there or changed it.
#include <sys/types.h>

#include <string>

namespace platform {

// True when the file and every folder above it belong to root or to runner
// and none of them is writable by group or others (a sticky folder owned by
// root, such as /tmp, may be). why receives the reason for a false answer.
bool IsTrustedProgram(const std::string& path, uid_t runner, std::string* why = nullptr);

// The same for a folder (which must be one): nobody but root or runner could
// have made it or can change what lies in it.
bool IsTrustedFolder(const std::string& path, uid_t runner, std::string* why = nullptr);

}  // namespace platform
