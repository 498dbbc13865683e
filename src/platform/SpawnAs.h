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
    std::string workDir;                    // empty: "/"
    // Where its standard output and error go, opened as that user (append,
    // no link followed); empty, or not openable: /dev/null.
    std::string outputPath;
};

// Starts the program in a session of its own as launch.uid/gid/groups and
// hands it to the background reaper. Returns its id, or -1 with *error set
// (errno value) when it could not be started or could not take the user.
pid_t SpawnAsUser(const UserLaunch& launch, int* error = nullptr);

}  // namespace platform
