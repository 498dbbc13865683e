#pragma once
// Starting a web server again without a supervisor, exactly as it ran: the
// program, its command line, environment, working folder, user, groups,
// umask and log, read once from /proc while it runs (and kept in the
// deployment record for a server found down). Before it is started, the
// program and every file its environment and arguments make it load must be
// such that nobody but root or the user it runs as could have changed them.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/StartFormReader.h"
#include "platform/ControlGroup.h"
#include "platform/SpawnAs.h"

// How the process `pid` runs: /proc/<pid>/cmdline (empty arguments kept),
// environ, status (Uid, Gid, Groups, Umask), cwd, and its standard output
// when that is a regular file. program is its executable. Nothing when the
// process cannot be read whole.
std::optional<platform::UserLaunch> ReadServerLaunch(pid_t pid, const std::string& program);

// Every file or folder the launch's environment (LD_PRELOAD, LD_LIBRARY_PATH,
// LD_AUDIT, the JVM's option variables, CLASSPATH, OpenSSL's and glibc's
// module paths) and arguments (a JVM's agents and agent libraries found as
// the JVM finds them, class and module paths, option files and what they
// hold; configuration text such as nginx's -g or httpd's -C/-c, read by the
// server's reader) make the new process read or load, made absolute against
// its working folder; each word read as the program reads it
// (deploy/LaunchWords.h). *unjudged receives why the start form cannot be
// judged whole (an option file that cannot be read, a text the program would
// refuse, a word naming code that cannot be resolved, configuration text
// without its reader); empty when it can.
std::vector<std::string> LaunchLoadedPaths(const platform::UserLaunch& launch, std::string* unjudged = nullptr,
                                           const StartFormReader* reader = nullptr);

// Whether an environment variable makes a program load code or options from
// where it names (LD_*, the JVM's option variables, ...): never handed to a
// program we run ourselves before its start form is judged.
bool IsLoaderVariable(std::string_view name);

// Whether the launch may run: its start form can be judged whole, and its
// program and every loaded path belong to root or to the user it runs as,
// and nobody else can change them (nor, for a path still missing, make it);
// as root, the folders it is told to use
// (rootFolders, CATALINA_HOME and CATALINA_BASE for one) likewise. why
// receives the reason for a false answer.
bool IsLaunchTrusted(const platform::UserLaunch& launch, const std::vector<std::string>& rootFolders,
                     std::string* why, const StartFormReader* reader = nullptr);

// Whether the launch's user (with its group and groups) can read path: every
// folder above it searchable, the file readable, by its mode bits.
bool CanLaunchUserRead(const platform::UserLaunch& launch, const std::string& path, std::string* why);

// A user a server's process reads its files as.
struct ServerReader {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

// Who the running process `pid` reads files as, whatever started it: its
// effective user, group and groups and, where they differ, its real ones
// (/proc/<pid>/status). Empty when that cannot be read.
std::vector<ServerReader> ProcessReaders(pid_t pid);

ServerReader ReaderOf(const platform::UserLaunch& launch);

// Whether every reader that reads path now (by its mode bits) still would
// with the mode cut to `mask`, owner and group unchanged. False, with the
// reader it would lock out in *why, otherwise.
bool StillReadableWithin(const std::vector<ServerReader>& readers, const std::string& path, mode_t mask,
                         std::string* why);

// The launch as one attribute value of the deployment record, and back;
// nothing when the text is not a whole launch.
std::wstring LaunchRecordText(const platform::UserLaunch& launch);
std::optional<platform::UserLaunch> LaunchFromRecordText(std::wstring_view text);

enum class LaunchWait {
    UntilExit,     // a program that detaches: its exit code and output tell whether it started
    LeaveRunning,  // the program is the server (a JVM)
};

struct LaunchOutcome {
    bool started = false;
    pid_t pid = 0;                     // the process started (the program, not the daemon it forks)
    unsigned long long startTime = 0;  // its start time (/proc/<pid>/stat), 0 when unknown
    bool exited = false;               // UntilExit: it ended within the wait
    int exitCode = -1;
    std::string output;                // UntilExit: what it wrote (bounded); else why it did not start
};

// Reaps a server process of ours (one we started and left running, or one
// adopted when it detached) in the background once it ends; its group, when
// it has one, is removed once nothing runs there any more.
void ReapServerInBackground(pid_t pid, const std::shared_ptr<platform::OwnControlGroup>& group);

// Starts the launch (as its user, holding none of our descriptors). A
// program still running at the end of an UntilExit wait is left running.
// With a group, the program runs in it from its start, and with it all it
// starts; the group stays while the program does.
LaunchOutcome LaunchServer(const platform::UserLaunch& launch, LaunchWait how, std::chrono::milliseconds wait,
                           const std::shared_ptr<platform::OwnControlGroup>& group = nullptr);
