#pragma once
// Where a running httpd reads its configuration, found the way httpd itself
// decides it: the master's own "-d"/"-f", Debian's APACHE_CONFDIR in its
// environment, a self-contained install (bin/ beside conf/httpd.conf), else
// the paths built into the program ("httpd -V"). Also how the master was
// started and with which environment, so that the configuration's ${VARS}
// can be read and the server started again the same way.
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What the master's command line (NUL-separated, as /proc shows it) says.
struct ApacheCommandLine {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> serverRoot;  // -d
    std::optional<std::string> confFile;    // -f
    // The options that shape the configuration read (-D, -C, -c), in order,
    // each option and its value: given again to a test or a start.
    std::vector<std::string> confOptions;
    bool parsed = false;
};
ApacheCommandLine ParseApacheCommandLine(const std::string& procCmdline);

// HTTPD_ROOT and SERVER_CONFIG_FILE of `httpd -V` output.
struct ApacheBuildPaths {
    std::string httpdRoot;
    std::string serverConfigFile;
    bool found = false;
};
ApacheBuildPaths ParseApacheBuildInfo(const std::string& output);

using ApacheEnvironment = std::map<std::string, std::string>;

struct ApacheMaster {
    pid_t pid = 0;
    ApacheCommandLine commandLine;
    std::string workDir;
    ApacheEnvironment environment;
};
// Empty (pid 0) when the process cannot be read.
ApacheMaster ReadApacheMaster(pid_t pid);

struct ApacheLocation {
    std::string serverRoot;  // ends with "/"
    std::string confFile;    // absolute
    std::string how;         // how it was found, for the log and failure texts
};

// Runs `program -V`; nothing when the program may not or could not be run.
using ApacheBuildInfoReader = std::function<std::optional<std::string>(const std::string& program)>;

// Throws ExceptionEx saying what was looked for and where when the
// configuration file is not there.
ApacheLocation LocateApacheConf(const ApacheMaster& master, const std::string& program,
                                const ApacheBuildInfoReader& readBuildInfo);

// The default reader: runs a trusted program with "-V" (bounded).
std::optional<std::string> RunApacheBuildInfo(const std::string& program);

// The environment Debian's envvars script (in serverRoot) gives the server,
// as its control script sets it; empty without a trusted envvars.
ApacheEnvironment ReadApacheEnvvars(const std::string& serverRoot);
