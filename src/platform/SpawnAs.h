#pragma once
// Starting a server's program again as the user it ran as: its user, group
// and supplementary groups are taken before the program runs, and the
// environment it is given goes to it alone, never to a program that runs
// with our rights first.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

struct UserLaunch {
    std::string program;                    // absolute path of the executable
    std::vector<std::string> argv;          // argv[0] as the program saw it
    std::vector<std::string> environment;   // NAME=value, the whole environment
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;              // supplementary groups
    mode_t umask = 022;
    std::string workDir;                    // empty: "/"
    // Where its standard output and error go, opened as that user (append,
    // a regular file only, no link followed, never waiting on a reader);
    // empty, or not such a file: /dev/null.
    std::string outputPath;
};

// outputFd >= 0: the child's standard output and error go there instead of
// launch.outputPath (a caller collecting what a daemon says before it
// detaches). reap: hand the child to the background reaper; otherwise the
// caller waits for it (platform/Spawn.h WaitForChild). groupProcsFd >= 0: a
// control group's cgroup.procs (platform/ControlGroup.h) the child moves
// itself into before it runs the program, so that all it starts is there
// from the first moment; the caller checks that it got there.
struct SpawnAsOptions {
    int outputFd = -1;
    bool reap = true;
    int groupProcsFd = -1;
};

// Starts the program in a session of its own as launch.uid/gid/groups with
// launch.umask, holding no descriptor of ours but its standard ones. Returns
// its id, or -1 with *error set (errno value) when it could not be started or
// could not take the user.
pid_t SpawnAsUser(const UserLaunch& launch, int* error = nullptr, const SpawnAsOptions& options = {});

}  // namespace platform
