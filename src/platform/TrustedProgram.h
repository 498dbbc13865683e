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

// What a path found through another process (its environment, arguments or
// configuration) is used for once we act on it as root.
enum class TrustUse {
    RunAsRoot,    // run or read as code by root: root's (or ours) alone
    ServiceData,  // data the server reads (keys, certificates, its configuration):
                  // at or below top it may also belong to the server's own user
};

// True when path, links resolved, lies at or below top (links resolved) and
// every folder from top down to it, the path itself and every folder above
// top belongs to root or to us (or, for ServiceData at or below top, to
// serviceUser) and none is writable by any other user; a sticky root folder
// above top (/tmp) may be. A path whose last elements do not exist yet (a
// folder or file still to be made) is judged by its deepest existing folder.
// why receives the reason for a false answer.
bool IsTrustedBelow(const std::string& top, const std::string& path, TrustUse use, uid_t serviceUser,
                    std::string* why = nullptr);

}  // namespace platform
