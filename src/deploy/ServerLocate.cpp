/*
 * Provides the shared steps for finding a running server's configuration: joining paths, reading a
 * process's command line and current folder from /proc, splitting that NUL-separated text into
 * words, and picking single-letter options with their values. ReadProcCmdline's text is what
 * CommandWords expects, and its words are what OptionValues scans. RunVersionInfo asks the program
 * itself for its build paths through RunServerProgram.
 */
#include "deploy/ServerLocate.h"

#include <unistd.h>

#include <chrono>
#include <fstream>

#include "common/RunLog.h"
#include "deploy/ServerControl.h"

namespace serverlocate {

std::string WithSlash(std::string dir) {
    // An empty dir becomes "/", so Under("", "a") gives "/a", not "a".
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return dir;
}

std::string FolderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    // The trailing slash is kept: "/etc/nginx/nginx.conf" gives "/etc/nginx/", and "/x" gives "/".
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string Under(const std::string& base, const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    return WithSlash(base) + path;
}

std::string ReadProcCmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text;
    // A command line is short; the bound keeps an odd one from growing us.
    constexpr std::size_t kMax = 1 << 16;
    char c;
    while (text.size() < kMax && in.get(c)) text.push_back(c);
    return text;
}

std::string ProcessWorkDir(pid_t pid) {
    char buf[4096];
    const std::string cwdLink = "/proc/" + std::to_string(pid) + "/cwd";
    // readlink adds no NUL, so the returned length n bounds the copy; a failed read (n == -1)
    // gives "".
    const ssize_t n = ::readlink(cwdLink.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> CommandWords(const std::string& procCmdline) {
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while (start < procCmdline.size()) {
        std::string::size_type end = procCmdline.find('\0', start);
        if (end == std::string::npos) end = procCmdline.size();
        // Empty words from doubled or trailing NULs are skipped: "a\0\0b\0" gives {"a", "b"}.
        if (end > start) words.push_back(procCmdline.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::vector<OptionValue> OptionValues(const std::vector<std::string>& args, std::string_view withValue) {
    std::vector<OptionValue> found;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only the second character is matched against withValue. "-cfoo" gives {'c', "foo"},
        // while "-c foo" takes the next word as its value and skips it. A final "-c" with no word
        // after it is dropped.
        if (a.size() < 2 || a[0] != '-' || withValue.find(a[1]) == std::string_view::npos) continue;
        if (a.size() > 2) found.push_back({a[1], a.substr(2)});
        else if (i + 1 < args.size()) found.push_back({a[1], args[++i]});
    }
    return found;
}

std::optional<std::string> RunVersionInfo(const std::string& program, bool anyExit) {
    // RunServerProgram runs only a program no other user could have changed.
    const ServerCommandOutcome r = RunServerProgram({program, "-V"}, "/", std::chrono::seconds(10));
    // With anyExit a nonzero exit still returns the output. Not starting, or not exiting within
    // ten seconds, always gives nothing.
    if (!r.started || !r.exited || (r.exitCode != 0 && !anyExit)) {
        LogWarn("%s -V: %s", program, r.output);
        return std::nullopt;
    }
    return r.output;
}

}  // namespace serverlocate
