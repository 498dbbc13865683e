/*
 * Works with cgroup v2 to give a process tree its own control group. It finds the cgroup2 mount
 * and this process's group, then makes a sibling group named after a prefix and this process's id.
 * OwnControlGroup keeps that group's path, identity and an open cgroup.procs descriptor. Place,
 * TakeFromOurs and WaitEmpty use that descriptor and the group's files. The destructor removes the
 * folder and drops its record only when the group is actually gone.
 */
#include "platform/ControlGroup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/Process.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// A mountinfo path field: blanks and backslashes come as octal escapes.
std::string Unescape(const std::string& field) {
    // Each backslash followed by three octal digits becomes one byte: "\040" gives 0*64+4*8+0 =
    // 32, a blank. A backslash without three digits is copied as is.
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool WriteText(int fd, const std::string& text) {
    ssize_t n;
    do {
        // One write, retried only on EINTR; a short write counts as failure, since a pid written
        // to cgroup.procs must go in a single write.
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
}

}  // namespace

std::string ControlGroupOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        // Only the unified-hierarchy line "0::<path>" is used; the result is the path relative to
        // the cgroup2 mount, empty when there is no such line.
        if (line.starts_with("0::")) return line.substr(3);
    }
    return {};
}

std::string ControlGroupMount() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream after(line.substr(dash + 3));
        std::string type;
        // The type is the first field after the " - " separator; only cgroup2 mounts are
        // considered.
        if (!(after >> type) || type != "cgroup2") continue;
        std::istringstream before(line.substr(0, dash));
        std::string id, parent, device, root, mountPoint;
        if (!(before >> id >> parent >> device >> root >> mountPoint)) continue;
        // A mount of a subtree would need our group's path translated.
        if (root != "/") continue;
        return Unescape(mountPoint);
    }
    return {};
}

OwnControlGroup::OwnControlGroup(std::string dir, std::string name, std::string ours, dev_t dev, ino_t ino,
                                 UniqueFd procs, std::unique_ptr<ControlGroupRecord> record)
    : dir_(std::move(dir)), name_(std::move(name)), ours_(std::move(ours)), dev_(dev), ino_(ino),
      procs_(std::move(procs)), record_(std::move(record)) {}

std::shared_ptr<OwnControlGroup> OwnControlGroup::MakeBesideOurs(const std::string& prefix, std::string* why) {
    // Every failure sets why, if given, and returns null; a null result with why empty means this
    // process sits in the root group, where no sibling can be made.
    auto fail = [why](const std::string& text) {
        if (why) *why = text;
        return nullptr;
    };
    if (why) why->clear();
    const std::string mount = ControlGroupMount();
    // Those whose server has stopped since: their makers seldom outlive it.
    RemoveEmptyRecordedGroups(mount);
    const std::string ours = ControlGroupOf(::getpid());
    if (ours == "/") return nullptr;
    if (ours.empty() || ours.front() != '/') return fail("this process's control group (cgroup v2) is unknown");
    if (mount.empty()) return fail("cgroup v2 is not mounted");
    // The new group is a sibling: for ours "/a/s.scope" and prefix "job" in process 42, names run
    // "/a/job-42-0", "/a/job-42-1", and so on.
    const std::string parent = ours.substr(0, ours.rfind('/'));
    const std::string stem = parent + "/" + prefix + "-" + std::to_string(::getpid()) + "-";
    for (int n = 0; n < 1000; ++n) {
        const std::string name = stem + std::to_string(n);
        const std::string dir = mount + name;
        // EEXIST moves on to the next number; any other mkdir error ends the search at once.
        if (::mkdir(dir.c_str(), 0755) != 0) {
            if (errno == EEXIST) continue;
            return fail("cannot make the control group " + dir + ": " + std::strerror(errno));
        }
        struct stat st {};
        UniqueFd procs(::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
        // A group made but unusable is removed again so no empty folder is left.
        if (::stat(dir.c_str(), &st) != 0 || !procs) {
            const int error = errno;
            ::rmdir(dir.c_str());
            return fail("cannot use the control group " + dir + ": " + std::strerror(error));
        }
        std::string unrecorded;
        std::unique_ptr<ControlGroupRecord> record = ControlGroupRecord::Write(name, st.st_dev, st.st_ino, &unrecorded);
        // A failed record does not fail the call: the group is still returned, with why describing
        // the record failure.
        if (!record && why) *why = unrecorded;
        return std::shared_ptr<OwnControlGroup>(
            new OwnControlGroup(dir, name, ours, st.st_dev, st.st_ino, std::move(procs), std::move(record)));
    }
    return fail("no free control group name below " + mount + parent);
}

OwnControlGroup::~OwnControlGroup() {
    struct stat st {};
    bool gone = false;
    if (::stat(dir_.c_str(), &st) == 0) {
        // Another group in its place means ours is gone.
        gone = st.st_dev != dev_ || st.st_ino != ino_ || ::rmdir(dir_.c_str()) == 0;
    } else {
        gone = errno == ENOENT;
    }
    // The record is kept while the group may still exist, so a later MakeBesideOurs can find it.
    if (gone && record_) record_->Drop();
}

// Writing a pid to cgroup.procs moves that process into the group.
bool OwnControlGroup::Place(pid_t pid) const { return pid > 0 && WriteText(procs_.get(), std::to_string(pid)); }

bool OwnControlGroup::TakeFromOurs(pid_t top) const {
    // A process forked while its parent moves can stay behind: looked at
    // again until a round finds everything in place.
    bool allMoved = true;
    // Up to 10 rounds, stopping early once a round moves nothing; only processes still in our own
    // group are moved.
    for (int round = 0; round < 10; ++round) {
        std::vector<pid_t> members = ProcessDescendants(top);
        members.insert(members.begin(), top);
        bool moved = false;
        allMoved = true;
        for (pid_t pid : members) {
            if (ControlGroupOf(pid) != ours_) continue;
            if (Place(pid)) moved = true;
            else if (IsProcessAlive(pid)) allMoved = false;
        }
        if (!moved) break;
    }
    return allMoved;
}

// name_ is relative to the mount, the same form ControlGroupOf returns.
bool OwnControlGroup::Holds(pid_t pid) const { return pid > 0 && ControlGroupOf(pid) == name_; }

bool OwnControlGroup::WaitEmpty(std::chrono::milliseconds limit) const {
    UniqueFd events(::open((dir_ + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
    if (!events) return false;
    const auto until = Clock::now() + limit;
    for (;;) {
        char buffer[256];
        // pread at offset 0 rereads the whole file each time without seeking.
        const ssize_t n = ::pread(events.get(), buffer, sizeof buffer - 1, 0);
        if (n < 0) return false;
        buffer[n] = '\0';
        if (std::strstr(buffer, "populated 0")) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        // The file signals a change of its contents as a priority event.
        pollfd p{events.get(), POLLPRI, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
}

}  // namespace platform
