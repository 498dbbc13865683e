/*
 * Works out where an nginx master reads its configuration and records how it was started.
 * ParseNginxCommandLine turns the process's command-line bytes into the program, its arguments and
 * the -p, -c, -g and -e values, reading either the retitled one-string form or, through
 * CommandWords, the other form. ReadNginxMaster fills an NginxMaster from a pid. LocateNginxConf
 * picks a prefix and a configuration file from the command line, the program's folder or the -V
 * build paths. It then resolves the file under the prefix and throws when that is not a regular
 * file.
 */
#include "deploy/nginx/NginxLocate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/ServerLocate.h"
#include "platform/Process.h"

namespace {

using namespace serverlocate;

constexpr const char* kTitlePrefix = "nginx: master process ";

// Used only to end a retitled -g value: any word outside this set is taken as part of that value.
bool IsNginxOption(const std::string& token) {
    static const std::set<std::string> options{"-?", "-h", "-v", "-V", "-t", "-T", "-q",
                                               "-s", "-p", "-e", "-c", "-g"};
    return options.count(token) != 0;
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    // Empty parts are dropped, so "a  b" gives two parts and an empty text gives none.
    while (start <= text.size()) {
        const std::string::size_type end = text.find(sep, start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

bool IsEnvName(const std::string& name) {
    // Letters, digits and underscores, not starting with a digit: "PATH" passes, while "1X" and
    // "A-B" fail.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

}  // namespace

NginxCommandLine ParseNginxCommandLine(const std::string& procCmdline) {
    NginxCommandLine cl;
    std::vector<std::string> tokens;
    std::string text = procCmdline;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    if (text.rfind(kTitlePrefix, 0) == 0) {
        // The retitled form: one string, blanks between the arguments.
        std::string rest = text.substr(std::string(kTitlePrefix).size());
        const std::string::size_type nul = rest.find('\0');
        // In the retitled form, anything after the first NUL is left out.
        if (nul != std::string::npos) rest.resize(nul);
        tokens = Split(rest, ' ');
        // "-g" takes everything up to nginx's next option.
        std::vector<std::string> joined;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            joined.push_back(tokens[i]);
            // Example: "-g daemon off; -c /x.conf" gives -g, "daemon off;", -c, /x.conf. Words
            // join the -g value until the next word that is one of nginx's options.
            if (tokens[i] != "-g" || i + 1 >= tokens.size()) continue;
            std::string value = tokens[++i];
            while (i + 1 < tokens.size() && !IsNginxOption(tokens[i + 1])) value += " " + tokens[++i];
            joined.push_back(value);
        }
        tokens = std::move(joined);
    } else {
        tokens = CommandWords(text);
    }
    if (tokens.empty()) return cl;
    cl.program = tokens.front();
    cl.args.assign(tokens.begin() + 1, tokens.end());
    // When an option comes more than once in what OptionValues returns, the last one wins.
    for (const OptionValue& o : OptionValues(cl.args, "pcges")) {
        if (o.option == 'p') cl.prefix = o.value;
        if (o.option == 'c') cl.confFile = o.value;
        if (o.option == 'g') cl.globals = o.value;
        if (o.option == 'e') cl.errorLog = o.value;
    }
    // parsed is set only when there was at least one word, so an empty command line leaves it
    // false.
    cl.parsed = true;
    return cl;
}

bool IsEnvironmentEntry(const std::string& entry) {
    const std::string::size_type eq = entry.find('=');
    return eq != std::string::npos && IsEnvName(entry.substr(0, eq));
}

NginxBuildPaths ParseNginxBuildInfo(const std::string& output) {
    NginxBuildPaths paths;
    for (const std::string& line : Split(output, '\n')) {
        // Only the "configure arguments:" line counts. found marks that it was seen, even when
        // neither path is on it.
        if (line.rfind("configure arguments:", 0) != 0) continue;
        paths.found = true;
        for (const std::string& word : Split(line, ' ')) {
            // 9 and 12 are the lengths of "--prefix=" and "--conf-path=".
            if (word.rfind("--prefix=", 0) == 0) paths.prefix = word.substr(9);
            if (word.rfind("--conf-path=", 0) == 0) paths.confPath = word.substr(12);
        }
    }
    return paths;
}

NginxMaster ReadNginxMaster(pid_t pid, const std::string& program) {
    NginxMaster m;
    if (pid <= 0) return m;
    const std::string cmdline = ReadProcCmdline(pid);
    // An unreadable or empty command line leaves pid 0, which LocateNginxConf takes as not
    // running.
    if (cmdline.empty()) return m;
    m.pid = pid;
    m.program = program;
    m.commandLine = ParseNginxCommandLine(cmdline);
    m.workDir = ProcessWorkDir(pid);
    // nginx's new title may have overwritten the start of its environment:
    // what no longer reads as NAME=value is left out.
    if (const auto env = platform::ProcessEnvironment(pid)) {
        for (const auto& [name, value] : *env) {
            if (IsEnvName(name)) m.environment.emplace(name, value);
        }
    }
    return m;
}

std::optional<std::string> RunNginxBuildInfo(const std::string& program) { return RunVersionInfo(program); }

NginxLocation LocateNginxConf(const NginxMaster& master, const std::string& program,
                              const NginxBuildInfoReader& readBuildInfo) {
    const std::string programDir = FolderOf(program);
    NginxLocation loc;
    // -V runs only in the branches that call this. A missing reader or a failed run counts as no
    // build info.
    auto build = [&]() -> NginxBuildPaths {
        if (!readBuildInfo) return {};
        const std::optional<std::string> out = readBuildInfo(program);
        return out ? ParseNginxBuildInfo(*out) : NginxBuildPaths{};
    };
    const NginxCommandLine& cl = master.commandLine;
    // With -p or -c on a running master, a -p value goes under its working folder ("/" when
    // unknown). A missing -c falls back to the built conf path, then to conf/nginx.conf.
    if (master.pid > 0 && (cl.prefix || cl.confFile)) {
        // The master's own options; what it left out is what it was built with.
        const NginxBuildPaths built = build();
        const std::string cwd = master.workDir.empty() ? std::string("/") : master.workDir;
        loc.prefix = WithSlash(cl.prefix ? Under(cwd, *cl.prefix) : built.found ? built.prefix : programDir);
        loc.confFile = cl.confFile ? *cl.confFile : built.found && !built.confPath.empty() ? built.confPath
                                                                                          : "conf/nginx.conf";
        loc.how = "the command line of the running nginx";
    } else if (master.pid <= 0 && IsRegularFile(programDir + "conf/nginx.conf")) {
        // Not running: a program beside its own conf/ is a self-contained install.
        loc.prefix = programDir;
        loc.confFile = "conf/nginx.conf";
        loc.how = "the program's folder";
    } else if (const NginxBuildPaths built = build(); built.found) {
        // The built prefix goes through Under with the program's folder, and an empty one means
        // the program's folder itself.
        loc.prefix = WithSlash(built.prefix.empty() ? programDir : Under(programDir, built.prefix));
        loc.confFile = built.confPath.empty() ? "conf/nginx.conf" : built.confPath;
        loc.how = "the paths built into " + program + " (nginx -V)";
    } else {
        loc.prefix = programDir;
        loc.confFile = "conf/nginx.conf";
        loc.how = "the program's folder";
    }
    // Every branch leaves confFile possibly relative. Here it is taken under the prefix, and its
    // folder becomes confDir.
    loc.confFile = Under(loc.prefix, loc.confFile);
    loc.confDir = FolderOf(loc.confFile);
    // Only a regular file counts. The thrown text names the pid when running, the program, the
    // path looked at and how it was chosen.
    if (!IsRegularFile(loc.confFile)) {
        const std::string who = master.pid > 0 ? "nginx pid " + std::to_string(master.pid) + " (" + program + ")"
                                               : "nginx (" + program + ")";
        ThrowEx(L"the configuration of %s was not found at %s (looked for through %s)", who, loc.confFile, loc.how);
    }
    LogInfo("nginx configuration %s, prefix %s, found through %s", loc.confFile, loc.prefix, loc.how);
    return loc;
}
