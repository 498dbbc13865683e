/*
 * Runs a packaged web server inside private namespaces. EnterPrivateNamespaces unshares the mount
 * and network namespaces and brings loopback up. PackagedLayout bind-mounts copies or empty
 * folders over system paths, then starts and stops the service through its pid file.
 * PackagedSandbox::SetUp does these steps in order. TreeSnapshot, TreeDifferences and
 * EntriesNamedByNone compare folder contents for the tests' checks.
 */
#include "support/PackagedLayout.h"

#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Spawn.h"
#include "support/ServerRun.h"
#include "support/TestGatewaySite.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A new network namespace starts with loopback down. This reads lo's flags through a datagram
// socket, adds up and running, and writes them back. why must be non-null.
bool LoopbackUp(std::string* why) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The comma expression sets *why and returns false in one statement.
    if (fd < 0) return *why = Errno("socket"), false;
    struct ifreq ifr {};
    // Copying at most IFNAMSIZ-1 bytes leaves the last byte of the zeroed ifreq as the terminator.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) *why = Errno("bringing loopback up");
    ::close(fd);
    return ok;
}

void Require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

bool EnterPrivateNamespaces(std::string* why) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return *why = Errno("unshare"), false;
    // Our mounts must not travel back to the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return *why = Errno("making / private"), false;
    }
    return LoopbackUp(why);
}

PackagedLayout::PackagedLayout(std::string work) : work_(std::move(work)) {
    fs::create_directories(work_);
    // The servers' workers run unprivileged and must pass through.
    ::chmod(work_.c_str(), 0755);
}

PackagedLayout::~PackagedLayout() {
    // The service is stopped before its folders are unmounted.
    Stop();
    // Unmounting in reverse detaches a mount made inside an earlier one first. MNT_DETACH lets a
    // busy mount go too.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

std::string PackagedLayout::OverlayCopy(const std::string& path) {
    // copies_ is shared with OverlayEmpty, so every work folder is distinct, e.g. copy1, empty2,
    // copy3.
    const std::string copy = work_ + "/copy" + std::to_string(++copies_);
    platform::CommandResult cp = platform::RunCommand({"/bin/cp", "-a", path, copy}, 60s);
    // A failed cp -a throws with cp's output, before anything is bound.
    Require(cp.exited && cp.exitCode == 0, "cp -a " + path + ": " + cp.output);
    Require(::mount(copy.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0, Errno("bind " + path));
    mounts_.push_back(path);
    return copy;
}

std::string PackagedLayout::OverlayEmpty(const std::string& path, mode_t mode) {
    const std::string dir = work_ + "/empty" + std::to_string(++copies_);
    // The work folder gets its mode before binding. The mount point is created when absent, and
    // afterwards shows that mode.
    fs::create_directories(dir);
    ::chmod(dir.c_str(), mode);
    fs::create_directories(path);
    Require(::mount(dir.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0, Errno("bind " + path));
    mounts_.push_back(path);
    return dir;
}

bool PackagedLayout::Start(const PackagedService& service, std::string* why) {
    // service_ is kept first so Logs and Stop can use its pid file and logs even when the start
    // fails.
    service_ = service;
    platform::RunOptions options;
    options.newSession = true;
    platform::CommandResult run = platform::RunCommand(service.command, 30s, options);
    if (!run.exited || run.exitCode != 0) {
        *why = service.name + " did not start: " + run.output + "\n" + Logs();
        return false;
    }
    // started_ is set before the wait so that the Stop after a failed wait really signals the
    // master.
    started_ = true;
    const std::string pidFile = service.pidFile;
    // The predicate copies the pid file path and reports whether the process that file names is
    // running.
    if (!WaitUntilAnswers(service.answerPort, 20s, [pidFile] { return ProcessRuns(PidFromFile(pidFile)); })) {
        *why = service.name + " does not answer on port " + std::to_string(service.answerPort) + "\n" + Logs();
        Stop();
        return false;
    }
    return true;
}

void PackagedLayout::Stop() {
    if (!started_) return;
    // Cleared first, so a later Stop, such as the destructor's after an explicit one, does
    // nothing.
    started_ = false;
    StopMasterByPidFile(service_.pidFile, service_.stopSignal, 5s, 15s);
}

pid_t PackagedLayout::Pid() const { return PidFromFile(service_.pidFile); }

std::string PackagedLayout::Logs() const {
    std::string text;
    // A log that cannot be read shows as an empty section.
    for (const std::string& log : service_.logFiles) text += "--- " + log + "\n" + ReadAll(log) + "\n";
    return text;
}

void PackagedSandbox::SetUp() {
    const PackagedTrees trees = Trees();
    std::string why;
    // The namespaces are entered before DeploySandbox::SetUp and every mount, so each bind below
    // stays private to this process. A failure ends SetUp here.
    ASSERT_TRUE(EnterPrivateNamespaces(&why)) << why;
    DeploySandbox::SetUp();
    httpPort_ = trees.httpPort;
    httpsPort_ = trees.httpsPort;
    layout_ = std::make_unique<PackagedLayout>(base_ + "/layout");
    for (const std::string& tree : trees.copies) layout_->OverlayCopy(tree);
    // /run is replaced by an empty folder, so /run/lock is recreated with mode 01777: sticky and
    // writable by all.
    layout_->OverlayEmpty("/run");
    fs::create_directories("/run/lock");
    ::chmod("/run/lock", 01777);
    for (const PackagedTrees::Empty& empty : trees.empties) {
        layout_->OverlayEmpty(empty.path, empty.mode);
        if (empty.owner.empty()) continue;
        // An owner is looked up by name and the folder is chowned through its new mount. An
        // unknown user fails the test.
        const passwd* user = ::getpwnam(empty.owner.c_str());
        ASSERT_NE(user, nullptr) << "no user " << empty.owner;
        ASSERT_EQ(::chown(empty.path.c_str(), user->pw_uid, user->pw_gid), 0) << empty.path;
    }
    if (trees.plainSite) {
        fs::create_directories("/var/www/site");
        WriteFileForTest("/var/www/site/index.html", "plain site\n");
    }
}

void PackagedSandbox::TearDown() {
    // Logs are printed first. layout_ is reset last, which stops the service and undoes the mounts
    // after the base teardown.
    if (HasFailure() && layout_) std::cerr << layout_->Logs();
    DeploySandbox::TearDown();
    layout_.reset();
}

// Describes each entry as its octal mode, uid:gid, then a link target or a regular file's bytes; a
// folder gets only mode and owner. Keys drop the root prefix, so "/etc/nginx/a" under "/etc/nginx"
// becomes "/a". An unreadable root gives an empty map, and entries that lstat rejects are skipped.
std::map<std::string, std::string> TreeSnapshot(const std::string& root) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        std::ostringstream d;
        d << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " ";
        if (S_ISLNK(st.st_mode)) d << "-> " << fs::read_symlink(path, ec).string();
        else if (S_ISREG(st.st_mode)) d << ReadAll(path);
        tree[path.substr(root.size())] = d.str();
    }
    return tree;
}

std::string TreeDifferences(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after) {
    std::string diff;
    // Removals and changes come in before's key order, then additions. With before {a, b} and
    // after {b changed, c} the result is "gone: a", "changed: b", "new: c".
    for (const auto& [path, entry] : before) {
        auto it = after.find(path);
        if (it == after.end()) diff += "gone: " + path + "\n";
        else if (it->second != entry) diff += "changed: " + path + "\n";
    }
    for (const auto& [path, entry] : after) {
        if (!before.count(path)) diff += "new: " + path + "\n";
    }
    return diff;
}

}  // namespace testsupport

namespace testsupport {

// Joins the text of every namer: a file, or each regular file below a folder. Each direct entry of
// folder whose name appears nowhere in that text is kept, and the result is sorted. Matching is by
// substring, so "a.crt" counts as named when only "ba.crt" appears.
std::vector<std::string> EntriesNamedByNone(const std::string& folder, const std::vector<std::string>& namers) {
    std::string texts;
    std::error_code ec;
    for (const std::string& n : namers) {
        if (fs::is_regular_file(n, ec)) {
            texts += ReadAll(n);
            continue;
        }
        for (auto it = fs::recursive_directory_iterator(n, ec); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_regular_file(ec)) texts += ReadAll(it->path().string());
        }
    }
    std::vector<std::string> unnamed;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (texts.find(name) == std::string::npos) unnamed.push_back(name);
    }
    std::sort(unnamed.begin(), unnamed.end());
    return unnamed;
}

}  // namespace testsupport
