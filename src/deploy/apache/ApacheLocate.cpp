/*
 * Finds an Apache httpd's server root and configuration file, preferring what its running master
 * was started with. ReadApacheMaster gathers a process's command line, working folder and
 * environment. ParseApacheCommandLine extracts -d, -f and the definition options, and
 * ParseApacheBuildInfo reads the compiled-in paths from -V output. LocateApacheConf weighs these
 * against a self-contained install, and ReadApacheEnvvars captures what an envvars script sets.
 */
#include "deploy/apache/ApacheLocate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "deploy/ServerControl.h"
#include "deploy/ServerLocate.h"
#include "platform/Process.h"
#include "platform/TrustedProgram.h"

namespace {

using namespace serverlocate;

// The root a self-contained install has: the folder above bin/.
std::string RootAboveBin(const std::string& program) {
    // A folder ending in /bin/ loses that element, so /opt/httpd/bin/ gives /opt/httpd/; any other
    // folder is returned unchanged.
    std::string folder = FolderOf(program);
    if (folder.size() >= 5 && folder.compare(folder.size() - 5, 5, "/bin/") == 0) folder.resize(folder.size() - 4);
    return folder;
}

}  // namespace

ApacheCommandLine ParseApacheCommandLine(const std::string& procCmdline) {
    ApacheCommandLine cl;
    const std::vector<std::string> tokens = CommandWords(procCmdline);
    if (tokens.empty()) return cl;
    cl.program = tokens.front();
    cl.args.assign(tokens.begin() + 1, tokens.end());
    // Every option of httpd that takes a value, so that no value is read as
    // an option.
    for (const OptionValue& o : OptionValues(cl.args, "dfDCckEe")) {
        if (o.option == 'd') cl.serverRoot = o.value;
        if (o.option == 'f') cl.confFile = o.value;
        if (o.option == 'D' || o.option == 'C' || o.option == 'c') {
            cl.confOptions.insert(cl.confOptions.end(), {std::string("-") + o.option, o.value});
        }
    }
    // Reached only when a program word was read.
    cl.parsed = true;
    return cl;
}

ApacheBuildPaths ParseApacheBuildInfo(const std::string& output) {
    ApacheBuildPaths paths;
    // Takes the quoted text after the first -D NAME=" in the output; a missing key or closing
    // quote gives nothing.
    auto valueOf = [&](const std::string& name) -> std::optional<std::string> {
        const std::string key = "-D " + name + "=\"";
        const std::string::size_type at = output.find(key);
        if (at == std::string::npos) return std::nullopt;
        const std::string::size_type from = at + key.size();
        const std::string::size_type end = output.find('"', from);
        if (end == std::string::npos) return std::nullopt;
        return output.substr(from, end - from);
    };
    // found is set when either path appears; the other may stay empty.
    if (auto root = valueOf("HTTPD_ROOT")) paths.httpdRoot = *root, paths.found = true;
    if (auto file = valueOf("SERVER_CONFIG_FILE")) paths.serverConfigFile = *file, paths.found = true;
    return paths;
}

ApacheMaster ReadApacheMaster(pid_t pid) {
    ApacheMaster m;
    if (pid <= 0) return m;
    const std::string cmdline = ReadProcCmdline(pid);
    // A gone process or an empty command line leaves no pid recorded.
    if (cmdline.empty()) return m;
    m.pid = pid;
    m.commandLine = ParseApacheCommandLine(cmdline);
    m.workDir = ProcessWorkDir(pid);
    if (auto env = platform::ProcessEnvironment(pid)) m.environment = std::move(*env);
    return m;
}

std::optional<std::string> RunApacheBuildInfo(const std::string& program) { return RunVersionInfo(program, true); }

ApacheEnvironment ReadApacheEnvvars(const std::string& serverRoot) {
    ApacheEnvironment env;
    const std::string script = WithSlash(serverRoot) + "envvars";
    std::string why;
    if (!IsRegularFile(script)) return env;
    // The script runs only when IsTrustedProgram accepts it for the effective user; otherwise no
    // variables are taken.
    if (!platform::IsTrustedProgram(script, ::geteuid(), &why)) {
        LogWarn("%s is not read: %s", script, why);
        return env;
    }
    // Sourced as the control script does, with the configuration folder it
    // derives its suffix from, in an otherwise empty environment.
    std::string root = serverRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // env -i empties the environment, and APACHE_CONFDIR is the root without trailing slashes. The
    // script is then sourced silently, and env prints what remains, one NAME=value per line,
    // within ten seconds.
    const ServerCommandOutcome r =
        RunServerProgram({"/usr/bin/env", "-i", "APACHE_CONFDIR=" + root, "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                          "/bin/sh", "-c", ". \"$1\" >/dev/null 2>&1 && exec /usr/bin/env", "sh", script},
                         "/", std::chrono::seconds(10));
    if (!r.exited || r.exitCode != 0) {
        LogWarn("%s: %s", script, r.output);
        return env;
    }
    // Lines without '=', or starting with one, are skipped; a repeated name keeps its last value.
    std::string::size_type at = 0;
    while (at < r.output.size()) {
        std::string::size_type end = r.output.find('\n', at);
        if (end == std::string::npos) end = r.output.size();
        const std::string line = r.output.substr(at, end - at);
        at = end + 1;
        const std::string::size_type eq = line.find('=');
        if (eq != std::string::npos && eq > 0) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

ApacheLocation LocateApacheConf(const ApacheMaster& master, const std::string& program,
                                const ApacheBuildInfoReader& readBuildInfo) {
    ApacheLocation loc;
    // Build info is read only when a branch needs it; builtPaths caches it so the master branch
    // runs the program at most once.
    auto build = [&]() -> ApacheBuildPaths {
        if (!readBuildInfo) return {};
        const std::optional<std::string> out = readBuildInfo(program);
        return out ? ParseApacheBuildInfo(*out) : ApacheBuildPaths{};
    };
    const ApacheCommandLine& cl = master.commandLine;
    const auto confdir = master.environment.find("APACHE_CONFDIR");
    const bool fromEnv = confdir != master.environment.end() && !confdir->second.empty();
    const std::string selfContained = RootAboveBin(program);
    // Precedence: a master started with -d, -f or a non-empty APACHE_CONFDIR; then a
    // self-contained install holding conf/httpd.conf; then the built-in paths; then the program's
    // folder.
    if (master.pid > 0 && (cl.serverRoot || cl.confFile || fromEnv)) {
        // The master's own options; what it left out is what it was built with.
        const std::string cwd = master.workDir.empty() ? std::string("/") : master.workDir;
        std::optional<ApacheBuildPaths> built;
        auto builtPaths = [&]() -> const ApacheBuildPaths& {
            if (!built) built = build();
            return *built;
        };
        // -d is taken relative to the master's working folder (/ when unknown); without it,
        // APACHE_CONFDIR, then the built-in root, then the folder above bin/.
        if (cl.serverRoot) loc.serverRoot = Under(cwd, *cl.serverRoot);
        else if (fromEnv) loc.serverRoot = confdir->second;
        else loc.serverRoot = builtPaths().found ? builtPaths().httpdRoot : selfContained;
        // Without -f the built-in SERVER_CONFIG_FILE is used, and conf/httpd.conf when that is
        // empty too.
        const std::string file = cl.confFile ? *cl.confFile : builtPaths().serverConfigFile;
        loc.confFile = file.empty() ? "conf/httpd.conf" : file;
        loc.how = cl.serverRoot || cl.confFile ? "the command line of the running server"
                                               : "APACHE_CONFDIR in the environment of the running server";
    } else if (!selfContained.empty() && IsRegularFile(selfContained + "conf/httpd.conf")) {
        loc.serverRoot = selfContained;
        loc.confFile = "conf/httpd.conf";
        loc.how = "the program's folder";
    } else if (const ApacheBuildPaths built = build(); built.found) {
        loc.serverRoot = built.httpdRoot.empty() ? selfContained : built.httpdRoot;
        loc.confFile = built.serverConfigFile.empty() ? "conf/httpd.conf" : built.serverConfigFile;
        loc.how = "the paths built into " + program + " (-V)";
    } else {
        loc.serverRoot = selfContained;
        loc.confFile = "conf/httpd.conf";
        loc.how = "the program's folder";
    }
    loc.serverRoot = WithSlash(loc.serverRoot);
    loc.confFile = Under(loc.serverRoot, loc.confFile);
    if (!IsRegularFile(loc.confFile)) {
        // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole program string
        // is named.
        const std::string name = program.substr(program.rfind('/') + 1);
        const std::string who = master.pid > 0 ? name + " pid " + std::to_string(master.pid) + " (" + program + ")"
                                               : name + " (" + program + ")";
        ThrowEx(L"the configuration of %s was not found at %s (looked for through %s)", who, loc.confFile, loc.how);
    }
    LogInfo("httpd configuration %s, server root %s, found through %s", loc.confFile, loc.serverRoot, loc.how);
    return loc;
}
