#pragma once
// Which control groups are ours. A group made for a server outlives the
// process that made it (the window, a renewal run) as long as the server
// runs; once the server has stopped, the empty group is removed by whichever
// of our processes comes by next. It is ours only by what was recorded at
// its exclusive creation, its device and inode: a name proves nothing.
//
// The records live in a folder of root's alone below run/ (they are only
// true until the next boot, as the groups are). A record is held, under a
// lock on its file, while the object that made the group lives: nobody
// else removes a group its maker may still place a server in.
#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/UniqueFd.h"

namespace platform {

class ControlGroupRecord {
public:
    // Records the group `name` (as /proc/<pid>/cgroup names it) with the
    // identity it got at its creation, and holds the record. Nothing, with
    // *why, when it cannot be recorded.
    static std::unique_ptr<ControlGroupRecord> Write(const std::string& name, dev_t dev, ino_t ino,
                                                     std::string* why);

    // Releases the record; it stays for whoever removes the group later.
    ~ControlGroupRecord() = default;
    ControlGroupRecord(const ControlGroupRecord&) = delete;
    ControlGroupRecord& operator=(const ControlGroupRecord&) = delete;

    // Removes the record (the group it names is gone), unless its name has
    // been given to another record since.
    void Drop();

private:
    ControlGroupRecord(UniqueFd folder, UniqueFd file, std::string fileName);

    UniqueFd folder_;
    UniqueFd file_;  // holds the lock
    std::string fileName_;
};

// Where the records are kept: run/vantreo/control-groups under the machine root.
std::string ControlGroupRecordFolder();

// Removes each recorded group below `mount` (the cgroup v2 mount point) that
// no living record holds, that is still the one recorded and that nothing
// runs in, with its record; drops the records of groups gone or replaced.
// A group still in use or not the one recorded is left alone. Returns how
// many groups were removed.
int RemoveEmptyRecordedGroups(const std::string& mount);

}  // namespace platform
