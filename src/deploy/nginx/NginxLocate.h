#pragma once
// Where a running nginx reads its configuration, found the way nginx itself
// decides it: the master's own "-p"/"-c", else the paths built into the
// program ("nginx -V"), else a folder laid out with the program beside its
// conf/ folder. Also how the master was started, so that it can be started
// again the same way.
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What the master's command line says. nginx rewrites its title to
// "nginx: master process <program> <arguments joined by blanks>", so a "-g"
// value with blanks is read up to the next option of nginx's own.
struct NginxCommandLine {
    std::string program;            // as started (may be relative)
    std::vector<std::string> args;  // after the program
    std::optional<std::string> prefix;   // -p
    std::optional<std::string> confFile; // -c
    std::optional<std::string> globals;  // -g
    std::optional<std::string> errorLog; // -e
    bool parsed = false;
};
NginxCommandLine ParseNginxCommandLine(const std::string& procCmdline);

// "--prefix=" and "--conf-path=" of `nginx -V` output (empty when absent).
struct NginxBuildPaths {
    std::string prefix;
    std::string confPath;
    bool found = false;  // the output had a configure line
};
NginxBuildPaths ParseNginxBuildInfo(const std::string& output);

// A running master as the product needs it for a restart.
struct NginxMaster {
    pid_t pid = 0;
    std::string program;  // absolute executable path
    NginxCommandLine commandLine;
    std::string workDir;  // its current folder ("" when unknown)
    std::map<std::string, std::string> environment;  // what can still be read of it
};
// Whether an entry of a master's environment reads as NAME=value (its new
// title may have overwritten the start of the environment).
bool IsEnvironmentEntry(const std::string& entry);

// Empty (pid 0) when the process cannot be read.
NginxMaster ReadNginxMaster(pid_t pid, const std::string& program);

struct NginxLocation {
    std::string prefix;    // ends with "/"
    std::string confFile;  // absolute
    std::string confDir;   // its folder, ends with "/"
    std::string how;       // how it was found, for the log and failure texts
};

// Runs `program -V` and returns its output; nothing when the program may not
// or could not be run.
using NginxBuildInfoReader = std::function<std::optional<std::string>(const std::string& program)>;

// Finds the configuration of the master (pid 0: not running, only the
// program is known). Throws ExceptionEx saying what was looked for and where
// when the configuration file is not there.
NginxLocation LocateNginxConf(const NginxMaster& master, const std::string& program,
                              const NginxBuildInfoReader& readBuildInfo);

// The default reader: runs a trusted program with "-V" (bounded).
std::optional<std::string> RunNginxBuildInfo(const std::string& program);
