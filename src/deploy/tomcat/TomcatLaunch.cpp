/*
 * Captures how a running JVM was started by reading its /proc entries into a platform::UserLaunch.
 * IsLaunchTrusted then decides whether that launch may be repeated. ReadJvmLaunch gathers the
 * command line, environment, real ids, supplementary groups, working folder and standard output
 * file. IsLaunchTrusted is given the Tomcat home and base as well, to vet a root launch.
 */
#include "deploy/tomcat/TomcatLaunch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "common/FileIo.h"
#include "deploy/ServerLocate.h"
#include "platform/TrustedProgram.h"

namespace {

// The first (real) id of a "Uid:" or "Gid:" line, and the "Groups:" list.
bool ReadIds(const std::string& status, platform::UserLaunch& l) {
    // Both Uid and Gid must be present; a missing Groups line just leaves groups empty. For
    // "Uid:\t1000\t0\t0\t0" uid becomes 1000.
    bool uid = false, gid = false;
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        unsigned long value = 0;
        if (key == "Uid:" && (words >> value)) {
            l.uid = static_cast<uid_t>(value);
            uid = true;
        } else if (key == "Gid:" && (words >> value)) {
            l.gid = static_cast<gid_t>(value);
            gid = true;
        } else if (key == "Groups:") {
            while (words >> value) l.groups.push_back(static_cast<gid_t>(value));
        }
    }
    return uid && gid;
}

std::string LinkOf(const std::string& path) {
    char buffer[4096];
    // readlink does not terminate its result, so n builds the string; failure (-1) and an empty
    // result both give an empty string.
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::optional<platform::UserLaunch> ReadJvmLaunch(pid_t pid, const std::string& program) {
    // pid 0 or below and a relative or empty program are rejected before /proc is touched.
    if (pid <= 0 || program.empty() || program.front() != '/') return std::nullopt;
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    std::string cmdline, environ, status;
    // All three files must be readable, so a process that has exited, or whose environ cannot be
    // read, yields nothing.
    if (!ReadFileBytes(proc + "cmdline", cmdline) || !ReadFileBytes(proc + "environ", environ) ||
        !ReadFileBytes(proc + "status", status)) {
        return std::nullopt;
    }
    platform::UserLaunch l;
    l.program = program;
    l.argv = serverlocate::CommandWords(cmdline);
    l.environment = serverlocate::CommandWords(environ);
    // An empty argv, as a kernel thread shows, also yields nothing.
    if (l.argv.empty() || !ReadIds(status, l)) return std::nullopt;
    const std::string cwd = LinkOf(proc + "cwd");
    // A relative or unreadable cwd leaves workDir unset rather than failing.
    if (!cwd.empty() && cwd.front() == '/') l.workDir = cwd;
    // Its log (catalina.out): only a plain file is opened again.
    struct stat out {};
    const std::string output = LinkOf(proc + "fd/1");
    // stat follows fd/1 to the open file itself, so a pipe, terminal or socket fails S_ISREG and
    // outputPath stays unset.
    if (::stat((proc + "fd/1").c_str(), &out) == 0 && S_ISREG(out.st_mode) && !output.empty() &&
        output.front() == '/') {
        l.outputPath = output;
    }
    return l;
}

bool IsLaunchTrusted(const platform::UserLaunch& launch, const std::string& home, const std::string& base,
                     std::string* why) {
    // Every check below uses owner 0, so only root's paths pass; an empty home or base is skipped,
    // and the first failure returns with its reason in why.
    if (launch.uid != 0) return true;
    if (!platform::IsTrustedProgram(launch.program, 0, why)) return false;
    for (const std::string& folder : {home, base}) {
        if (!folder.empty() && !platform::IsTrustedFolder(folder, 0, why)) return false;
    }
    return true;
}
