#pragma once
// A control group (cgroup v2) of its own for a process we start and leave
// running. A service manager stops a service by signalling every process of
// its group (and others may aim at that group too); a web server we started
// from that service would go down with it. Made beside the group this
// process runs in, the server's group is reached by none of that.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/ControlGroupRecord.h"
#include "platform/UniqueFd.h"

namespace platform {

class OwnControlGroup {
public:
    // Makes <parent of our group>/<prefix>-<our pid>-<n> (the first n free,
    // made exclusively) and records it as ours (platform/ControlGroupRecord.h),
    // after removing the empty groups of ours that earlier processes left.
    // Nothing, with *why set, when it cannot be made (no rights, no cgroup
    // v2); nothing with *why empty when there is no need: this process runs
    // in the root group, which no stop ends. A group that cannot be recorded
    // is made all the same, with *why saying so: only we will remove it.
    static std::shared_ptr<OwnControlGroup> MakeBesideOurs(const std::string& prefix, std::string* why);

    // Removes the group when nothing runs in it any more (the kernel removes
    // none that holds a process) and it is still the one made; a group still
    // in use is left, recorded, for the next of our processes to remove.
    ~OwnControlGroup();
    OwnControlGroup(const OwnControlGroup&) = delete;
    OwnControlGroup& operator=(const OwnControlGroup&) = delete;

    // The group's folder.
    const std::string& Path() const { return dir_; }
    // Its cgroup.procs, open for writing: a process that writes "0" there
    // moves itself into the group (a child right after fork).
    int ProcsFd() const { return procs_.get(); }
    // Moves a process into the group; false when it could not.
    bool Place(pid_t pid) const;
    // Moves a process and everything below it that runs in our group (the
    // one this was made beside) into this one; what runs elsewhere (under a
    // service manager) stays where it is. False when one could not be moved.
    bool TakeFromOurs(pid_t top) const;
    // Whether the process (an ended one not yet reaped too) is in the group.
    bool Holds(pid_t pid) const;
    // Waits up to `limit` until no process is left in the group.
    bool WaitEmpty(std::chrono::milliseconds limit) const;

private:
    OwnControlGroup(std::string dir, std::string name, std::string ours, dev_t dev, ino_t ino, UniqueFd procs,
                    std::unique_ptr<ControlGroupRecord> record);

    std::string dir_;   // the folder
    std::string name_;  // as /proc/<pid>/cgroup names it
    std::string ours_;  // the group of ours it was made beside
    dev_t dev_;
    ino_t ino_;
    UniqueFd procs_;
    std::unique_ptr<ControlGroupRecord> record_;  // none when it could not be recorded
};

// The cgroup v2 group the process runs in, as /proc/<pid>/cgroup names it
// ("/" for the root group); empty when it cannot be read.
std::string ControlGroupOf(pid_t pid);

// The folder where cgroup v2 is mounted; empty when it is not.
std::string ControlGroupMount();

}  // namespace platform
