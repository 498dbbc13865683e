/*
 * Answers questions about other processes by reading /proc: executable path, liveness, real user,
 * environment and parent links, and ends whole process trees. ReadStat parses a process's stat
 * line once per question. IdentifyProcess pairs a pid with its start time, so IsSameProcess can
 * tell a pid reused by a later process apart from the one first seen. ProcessParents builds the
 * pid-to-parent map that ProcessDescendants inverts and walks. StopProcessTree records the tree's
 * members by identity before it signals the root, and checks each identity again before every
 * signal. OrphanAdoption holds the child-subreaper flag on for its lifetime.
 */
#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

namespace platform {
namespace {

// For pid 42 and leaf "stat" this gives "/proc/42/stat".
std::string ProcPath(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

struct Stat {
    char state = 0;
    pid_t parent = 0;
    unsigned long long startTime = 0;
};

// State letter, parent id and start time from /proc/<pid>/stat; the command
// name may hold blanks and parentheses, so parsing starts after the last ')'.
std::optional<Stat> ReadStat(pid_t pid) {
    std::ifstream in(ProcPath(pid, "stat"));
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The last ')' closes the command name even when the name holds one: in "42 (a) b) S 1 ...",
    // parsing resumes at " S 1 ...".
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    Stat stat;
    long ppid = 0;
    // Fields 3 and 4 of the line: the state letter, then the parent id.
    if (!(rest >> stat.state >> ppid)) return std::nullopt;
    stat.parent = static_cast<pid_t>(ppid);
    // Fields 5 to 21 lie between the parent and the start time (field 22).
    std::string skipped;
    for (int field = 5; field <= 21; ++field)
        if (!(rest >> skipped)) return std::nullopt;
    if (!(rest >> stat.startTime)) return std::nullopt;
    return stat;
}

// Only zombie ('Z') and dead ('X', 'x') count as ended; sleeping, stopped or traced processes are
// live.
bool IsLive(const Stat& stat) { return stat.state != 'Z' && stat.state != 'X' && stat.state != 'x'; }

// True only for a non-empty run of digits, which filters /proc entries such as "self" or "sys" out
// of the pid listings.
bool IsPidText(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Keeps out 0 and negative ids, which kill() takes as process groups, init (1), and this process
// itself.
bool MaySignal(pid_t pid) { return pid > 1 && pid != getpid(); }

}  // namespace

std::string ProcessImagePath(pid_t pid, int* error) {
    if (error) *error = 0;
    if (pid <= 0) {
        if (error) *error = ESRCH;
        return {};
    }
    std::string link = ProcPath(pid, "exe");
    std::string buffer(4096, '\0');
    ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink does not add a terminator, and a result that fills the whole buffer may have been
    // cut short, so it is reported as ENAMETOOLONG.
    if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        if (error) *error = n < 0 ? errno : ENAMETOOLONG;
        return {};
    }
    buffer.resize(static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    // The mark is stripped only from a path longer than the mark, so a path that is nothing but "
    // (deleted)" is kept whole.
    if (buffer.size() > deleted.size() && buffer.ends_with(deleted)) buffer.resize(buffer.size() - deleted.size());
    return buffer;
}

bool IsProcessAlive(pid_t pid) {
    if (pid <= 0) return false;
    const std::optional<Stat> stat = ReadStat(pid);
    return stat && IsLive(*stat);
}

std::optional<ProcessIdentity> IdentifyProcess(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::optional<Stat> stat = ReadStat(pid);
    if (!stat || !IsLive(*stat)) return std::nullopt;
    return ProcessIdentity{pid, stat->startTime};
}

// An ended process gives nullopt, which never equals a value; a reused pid differs in its start
// time. Either way the answer is false.
bool IsSameProcess(const ProcessIdentity& process) { return IdentifyProcess(process.pid) == process; }

std::optional<uid_t> ProcessUser(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in(ProcPath(pid, "status"));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Uid:")) continue;
        // The Uid line lists real, effective, saved and filesystem ids; the first number read
        // after "Uid:" is the real one.
        std::istringstream fields(line.substr(4));
        unsigned long uid = 0;
        if (fields >> uid) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

OrphanAdoption::OrphanAdoption() {
    int on = 0;
    // The flag is set only when it was off, so the destructor never clears a flag this process
    // already had. If the query fails, nothing is changed.
    if (prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on == 0)
        turnedOn_ = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

OrphanAdoption::~OrphanAdoption() {
    if (turnedOn_) prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// A pid that ends between the directory listing and the read of its stat line is left out.
std::map<pid_t, pid_t> ProcessParents() {
    std::map<pid_t, pid_t> parents;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
    if (!dir) return parents;
    while (dirent* entry = readdir(dir.get())) {
        if (!IsPidText(entry->d_name)) continue;
        pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        const std::optional<Stat> stat = ReadStat(pid);
        if (stat && IsLive(*stat)) parents[pid] = stat->parent;
    }
    return parents;
}

std::vector<ProcessIdentity> OwnChildren() {
    std::vector<ProcessIdentity> children;
    const pid_t self = getpid();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
    if (!dir) return children;
    while (dirent* entry = readdir(dir.get())) {
        if (!IsPidText(entry->d_name)) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        const std::optional<Stat> stat = ReadStat(pid);
        // No liveness check here, unlike ProcessParents, so unreaped zombies are among the
        // children returned.
        if (stat && stat->parent == self) children.push_back({pid, stat->startTime});
    }
    return children;
}

// Walks depth first over a parent-to-children multimap. seen starts with pid, so pid never appears
// in the result and no id is listed twice. Example: 10 has children 11 and 12, and 12 has child
// 13. Popping 10 adds 11 and 12, and popping 12 then adds 13, giving 11, 12, 13.
std::vector<pid_t> ProcessDescendants(pid_t pid) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& [child, parent] : ProcessParents()) children.emplace(parent, child);
    std::vector<pid_t> result;
    std::vector<pid_t> pending{pid};
    std::set<pid_t> seen{pid};
    while (!pending.empty()) {
        pid_t current = pending.back();
        pending.pop_back();
        auto [first, last] = children.equal_range(current);
        for (auto it = first; it != last; ++it) {
            if (!seen.insert(it->second).second) continue;
            result.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return result;
}

namespace {

using Clock = std::chrono::steady_clock;

// The members of a tree as first seen, by identity, so that a pid the system
// has since given to another process is never signalled (while a member that
// has exec'd another program since is still ended).
using TreeMembers = std::map<pid_t, ProcessIdentity>;

void AddTreeMembers(pid_t root, TreeMembers& members) {
    for (pid_t p : ProcessDescendants(root)) {
        // A pid already recorded keeps the identity it was first seen with. A pid that ends before
        // it can be identified is left out.
        if (!MaySignal(p) || members.count(p)) continue;
        if (const std::optional<ProcessIdentity> id = IdentifyProcess(p)) members.emplace(p, *id);
    }
}

bool AnyLeft(const TreeMembers& members) {
    for (const auto& [pid, id] : members)
        if (IsSameProcess(id)) return true;
    return false;
}

// Checks before it looks at the clock, so members that are already gone give true even when the
// deadline has passed. It polls every 20 ms.
bool WaitUntilGone(const TreeMembers& members, Clock::time_point until) {
    for (;;) {
        if (!AnyLeft(members)) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

bool StopProcessTree(pid_t root, std::chrono::milliseconds grace, std::chrono::milliseconds deadline,
                     const SignalHook& beforeSignal) {
    if (!MaySignal(root)) return false;
    const std::optional<ProcessIdentity> rootId = IdentifyProcess(root);
    // A root that is not running counts as stopped, and no signal is sent.
    if (!rootId) return true;
    const auto start = Clock::now();
    auto send = [&](pid_t pid, int sig) {
        if (beforeSignal) beforeSignal(pid, sig);
        ::kill(pid, sig);
    };
    // The members as they are before the root goes: once it has ended they
    // would no longer be found below it.
    TreeMembers members;
    AddTreeMembers(root, members);
    send(root, SIGTERM);
    // Waits for the root alone until grace ends, then checks the recorded members once. Success
    // here needs both the root and every recorded member gone.
    if (WaitUntilGone({{root, *rootId}}, start + grace) && !AnyLeft(members)) return true;
    // A root still running may have started children during the grace time, so the tree is
    // searched again.
    if (IsSameProcess(*rootId)) AddTreeMembers(root, members);
    // members leaves out the root, so each round signals the root after the children. all includes
    // the root, so each wait covers everyone.
    TreeMembers all = members;
    all.emplace(root, *rootId);
    // Children before the root: a root killed first would leave them to
    // init, out of sight of anyone looking below it.
    for (int sig : {SIGTERM, SIGKILL}) {
        for (const auto& [pid, id] : members)
            if (IsSameProcess(id)) send(pid, sig);
        if (IsSameProcess(*rootId)) send(root, sig);
        // Example with grace 1 s and deadline 3 s: the root gets SIGTERM at 0, the whole tree at
        // about 1 s with a wait until 3 s, then SIGKILL with a wait of 2 s. A deadline already
        // past still allows one check.
        const auto until = sig == SIGTERM ? std::max(start + deadline, Clock::now()) : Clock::now() + std::chrono::seconds(2);
        if (WaitUntilGone(all, until)) break;
        if (IsSameProcess(*rootId)) AddTreeMembers(root, members);
    }
    // Only the root decides the result; recorded members may still be running.
    return !IsSameProcess(*rootId);
}

bool TerminateProcessTree(pid_t pid, std::chrono::milliseconds grace) {
    if (!MaySignal(pid) || !IsProcessAlive(pid)) return false;
    // The result of StopProcessTree is dropped: true only means the signals went out.
    StopProcessTree(pid, grace, grace * 2);
    return true;
}

bool HasProcessDebugCapability() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("CapEff:")) continue;
        // CapEff is a hex mask after the 7-character "CapEff:" prefix; strtoull skips the blanks
        // before it. The answer is false when there is no such line.
        unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
        constexpr int kCapSysPtrace = 19;
        return (caps >> kCapSysPtrace) & 1ULL;
    }
    return false;
}

std::optional<std::map<std::string, std::string>> ProcessEnvironment(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in(ProcPath(pid, "environ"), std::ios::binary);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> result;
    std::string entry;
    // The environ file holds NUL-separated NAME=value entries. Entries with no '=' or an empty
    // name are skipped, and emplace keeps the first of any repeated name.
    while (std::getline(in, entry, '\0')) {
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        result.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    // bad() tells a read error apart from the normal end of the file; a file that cannot be opened
    // is already turned away above.
    if (in.bad()) return std::nullopt;
    return result;
}

}  // namespace platform
