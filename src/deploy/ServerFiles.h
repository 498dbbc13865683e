#pragma once
// Files a deployment writes into a web server's tree that hold a secret the
// server itself must read (a keystore, a configuration naming its pass
// phrase). Both are written whole and atomically, never through a symbolic
// link at or below the server's folder (platform/TreeFile.h), and are not
// readable by other users where the server does without that.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "deploy/ConfigCommit.h"
#include "deploy/ServerLaunch.h"

// Writes the file (the last `levels` elements of path opened without
// following links) with mode 0600, owned by the user and group the server's
// process runs as (serverPid), so the server can read it and nobody else
// can. Without a known process (serverPid 0) the file is ours. Throws
// ExceptionEx naming the path and the reason; the old file then stays.
void WriteServerSecretFile(const std::string& path, int levels, std::string_view bytes, pid_t serverPid);

// The same rule for a file that a ConfigCommit writes together with others
// (a keystore and the server.xml that names it), owned by the server's user
// (`reader`, its effective user and group); without one the file is ours.
TreeFileRule ServerSecretRule(int levels, const std::optional<ServerReader>& reader);

// The mode an existing configuration file that now holds a secret (the
// keystore's pass phrase) keeps at most: the owner's and the group's read
// and write bits (0640 for a usual 0644 file).
inline constexpr mode_t kConfigSecretMask = 0660;

// The rule for such a file: owner and group stay, the mode within
// kConfigSecretMask, unless keepMode (the server's user reads it only
// through the bits that would go, as a Tomcat run as its own user reads a
// root-owned server.xml): then the mode stays whole, as a server locked out
// of its configuration would be left down. A link in its place, or no file,
// is refused.
TreeFileRule ConfigHoldingSecretRule(int levels, bool keepMode = false);
