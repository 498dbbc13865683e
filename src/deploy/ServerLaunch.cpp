#include "deploy/ServerLaunch.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "common/FileIo.h"
#include "common/Utf8Conv.h"
#include "deploy/LaunchWords.h"
#include "deploy/LibraryLookup.h"
#include "deploy/ServerLocate.h"
#include "deploy/ServerSupervisor.h"
#include "platform/DigestHex.h"
#include "platform/Spawn.h"
#include "platform/TrustedProgram.h"
#include "platform/UniqueFd.h"
#include "platform/Process.h"

namespace {

bool ReadIds(const std::string& status, platform::UserLaunch& l) {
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
        } else if (key == "Umask:" && (words >> std::oct >> value)) {
            l.umask = static_cast<mode_t>(value & 0777);
        }
    }
    return uid && gid;
}

std::string LinkOf(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> Split(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        std::string::size_type end = text.find_first_of(separators, start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The JVM's home, as it finds it: two folders above its real executable.
std::string JavaHome(const std::string& program) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(program, error);
    if (error || !real.has_parent_path()) return {};
    return real.parent_path().parent_path().string();
}

// Option files are read to judge what they name; a larger one is refused.
constexpr std::size_t kMaxOptionFile = 1 << 20;

// How a list of JVM words is read: by the java launcher from its command
// line (it ends at the main class, @files are expanded, an option's value may
// be the next word), by the launcher from JDK_JAVA_OPTIONS (the same, but a
// main class there is refused), or by the VM itself (each word on its own).
enum class JvmWords { CommandLine, LauncherVariable, Vm };

// The launcher's options whose value is the next word.
bool TakesNextWord(const std::string& w) {
    static const std::string_view kOptions[] = {
        "-cp", "-classpath", "--class-path", "-p", "--module-path", "--upgrade-module-path", "--add-modules",
        "--enable-native-access", "--limit-modules", "--add-exports", "--add-opens", "--add-reads", "--patch-module",
        "--describe-module", "-d", "--source", "-m", "--module", "-jar"};
    for (std::string_view o : kOptions) {
        if (w == o) return true;
    }
    return false;
}

class LoadedPaths : public StartFormFiles {
public:
    explicit LoadedPaths(std::string workDir) : workDir_(workDir.empty() ? "/" : std::move(workDir)) {}

    void Reads(const std::string& path) override { Add(path); }
    void Sets(const std::string& name, const std::string& value) override { AddVariable(name, value); }
    // The first reason the start form cannot be judged.
    void Refuse(const std::string& why) override {
        if (refusal_.empty()) refusal_ = why;
    }

    // One path; an empty one (a list's empty entry) is the working folder,
    // as the dynamic loader and the JVM read it.
    void Add(const std::string& path) { paths_.push_back(Absolute(path)); }
    // A class or module path: entries split at ':', "dir/*" is the folder.
    void AddList(const std::string& list, const char* separators = ":") {
        for (std::string entry : Split(list, separators)) {
            if (entry == "*") entry.clear();
            else if (entry.size() > 2 && entry.compare(entry.size() - 2, 2, "/*") == 0) entry.resize(entry.size() - 2);
            Add(entry);
        }
    }
    // LD_PRELOAD's bare names are found as the loader finds them (one not
    // found is not loaded).
    void AddLibraries(const std::string& list) {
        for (const std::string& entry : Split(list, ": \t")) {
            if (!entry.empty()) AddLoaderLibrary(entry);
        }
    }

    // A variable of the program's environment that makes it load code or
    // options from where it names.
    void AddVariable(const std::string& name, const std::string& value) {
        if (name == "LD_PRELOAD") {
            preload_ = value;  // its bare names are looked up once the library path is known
        } else if (name == "LD_LIBRARY_PATH") {
            AddList(value, ":;");
            for (const std::string& entry : Split(value, ":;")) libraryPath_.push_back(Absolute(entry));
        } else if (name == "LD_AUDIT") {
            AddList(value, ":");
        } else if (name == "GCONV_PATH" || name == "LOCPATH" || name == "OPENSSL_MODULES" ||
                   name == "OPENSSL_ENGINES" || name == "CLASSPATH") {
            AddList(value);
        } else if (name == "OPENSSL_CONF") {
            Add(value);
        } else if (name == "JAVA_TOOL_OPTIONS" || name == "JDK_JAVA_OPTIONS" || name == "_JAVA_OPTIONS") {
            AddJvmVariable(name, value);
        }
    }

    // What waits for every word to be read: LD_PRELOAD's bare names, and the
    // JVM's -agentlib and -Xrun libraries, found as the JVM finds
    // lib<NAME>.so: in its own lib folder and what -Dsun.boot.library.path
    // adds to it, else by the dynamic loader (where a name with a '/' is a
    // path from the working folder). javaHome is empty where the program is
    // no JVM.
    void Finish(const std::string& program, const std::string& javaHome) {
        programRunPath_ = ProgramRunPath(program);
        AddLibraries(preload_);
        for (const std::string& name : loaderLibraries_) {
            if (!AddLoaderLibrary(name)) Add(name);  // not found: not loaded, judged where the JVM tried
        }
        std::vector<std::string> jvmFolders;
        if (!javaHome.empty()) jvmFolders.push_back(javaHome + "/lib");
        jvmFolders.insert(jvmFolders.end(), bootLibraryPath_.begin(), bootLibraryPath_.end());
        for (const auto& [word, name] : jvmLibraries_) {
            if (javaHome.empty()) {
                Refuse(word + " names a JVM library, and the program is no JVM whose folders are known");
                continue;
            }
            const std::string file = "lib" + name + ".so";
            // Every copy in the JVM's folders counts: which of them the JVM
            // takes depends on how it joins -Dsun.boot.library.path.
            bool found = false;
            for (const std::string& folder : jvmFolders) {
                struct stat st {};
                if (folder.empty() || ::stat((folder + "/" + file).c_str(), &st) != 0) continue;
                Add(folder + "/" + file);
                found = true;
            }
            if (!found) found = AddLoaderLibrary(file);
            if (!found) Refuse(word + " names " + file + ", which the JVM would not find");
        }
    }

    // A JVM option variable, split as the JVM splits it.
    void AddJvmVariable(const std::string& name, const std::string& value) {
        const std::optional<std::vector<std::string>> words = JvmOptionWords(value);
        if (!words) return Refuse(name + " has an unmatched quote");
        AddJvmOptions(*words, name == "JDK_JAVA_OPTIONS" ? JvmWords::LauncherVariable : JvmWords::Vm, 0);
    }

    // The JVM's options. Where the launcher reads them, an @file stands for
    // the words it holds and a command line ends at the main class or jar.
    void AddJvmOptions(std::vector<std::string> words, JvmWords how, int depth) {
        static const std::string_view kListProperties[] = {"-Djava.class.path=", "-Djava.library.path=",
                                                           "-Djava.ext.dirs=", "-Djava.endorsed.dirs=",
                                                           "-Djdk.module.path=", "-Djdk.module.upgrade.path=",
                                                           "-Dsun.boot.library.path="};
        const bool launcher = how != JvmWords::Vm;
        bool expandFiles = launcher;
        std::vector<bool> fromFile(words.size(), false);  // the launcher expands no @file inside one
        for (std::size_t i = 0; i < words.size(); ++i) {
            std::string w = words[i];
            if (launcher && w == "--disable-@files") expandFiles = false;
            if (expandFiles && !fromFile[i] && w.size() > 1 && w.front() == '@') {
                if (w[1] == '@') {
                    // "@@x" is the word "@x": a main class on a command line.
                    if (how == JvmWords::CommandLine) return;
                    continue;
                } else {
                    std::string text;
                    if (!ReadOptionFile(w.substr(1), text)) return;
                    const std::vector<std::string> inFile = JvmArgFileWords(text);
                    words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, inFile.begin(), inFile.end());
                    fromFile.insert(fromFile.begin() + static_cast<std::ptrdiff_t>(i) + 1, inFile.size(), true);
                    continue;
                }
            }
            const bool hasNext = i + 1 < words.size();
            auto value = [&](std::string_view prefix) { return w.substr(prefix.size()); };
            auto beforeEquals = [](const std::string& v) { return v.substr(0, v.find('=')); };
            if (TakesNextWord(w)) {
                if (!hasNext) continue;
                // The VM takes no option of two words: there the next one is
                // also judged as an option of its own.
                const std::string& next = launcher ? words[++i] : words[i + 1];
                if (w == "-jar") {
                    Add(next);
                    if (how == JvmWords::CommandLine) return;
                } else if (w == "-m" || w == "--module") {
                    if (how == JvmWords::CommandLine) return;
                } else if (w == "--patch-module") {
                    AddList(next.substr(next.find('=') + 1));
                } else if (w == "-cp" || w == "-classpath" || w == "--class-path" || w == "-p" ||
                           w == "--module-path" || w == "--upgrade-module-path") {
                    AddList(next);
                }
            } else if (StartsWith(w, "-javaagent:")) {
                Add(beforeEquals(value("-javaagent:")));
            } else if (StartsWith(w, "-agentpath:")) {
                // Without a '/' the loader searches for it like any bare name.
                const std::string path = beforeEquals(value("-agentpath:"));
                if (path.find('/') != std::string::npos) Add(path);
                else loaderLibraries_.push_back(path);
            } else if (StartsWith(w, "-agentlib:")) {
                jvmLibraries_.emplace_back(w, beforeEquals(value("-agentlib:")));
            } else if (StartsWith(w, "-Xrun") && w.size() > 5) {
                const std::string name = value("-Xrun");
                jvmLibraries_.emplace_back(w, name.substr(0, name.find(':')));
            } else if (StartsWith(w, "-Xbootclasspath")) {
                const std::string::size_type colon = w.find(':');
                if (colon != std::string::npos) AddList(w.substr(colon + 1));
            } else if (StartsWith(w, "--class-path=") || StartsWith(w, "--module-path=") ||
                       StartsWith(w, "--upgrade-module-path=")) {
                AddList(w.substr(w.find('=') + 1));
            } else if (StartsWith(w, "--patch-module=")) {
                const std::string v = value("--patch-module=");
                AddList(v.substr(v.find('=') + 1));
            } else if (StartsWith(w, "-XX:Flags=") || StartsWith(w, "-XX:VMOptionsFile=")) {
                // The VM reads these itself; what they hold counts as given.
                const bool flags = StartsWith(w, "-XX:Flags=");
                std::string text;
                if (depth > 1) return Refuse(w + " is named inside another options file");
                if (!ReadOptionFile(w.substr(w.find('=') + 1), text)) return;
                std::vector<std::string> inFile;
                if (flags) {
                    for (const std::string& flag : JvmFlagsFileWords(text)) inFile.push_back("-XX:" + flag);
                } else if (std::optional<std::vector<std::string>> options = JvmOptionWords(text)) {
                    inFile = std::move(*options);
                } else {
                    return Refuse(Absolute(w.substr(w.find('=') + 1)) + " has an unmatched quote");
                }
                AddJvmOptions(std::move(inFile), JvmWords::Vm, depth + 1);
            } else if (StartsWith(w, "@") && w.size() > 1) {
                Add(w.substr(1));
            } else if (how == JvmWords::CommandLine && !w.empty() && w.front() != '-') {
                return;  // the main class: what follows is its own
            } else {
                for (std::string_view p : kListProperties) {
                    if (StartsWith(w, p)) AddList(value(p));
                }
                // The VM adds these folders after its own lib folder.
                if (StartsWith(w, "-Dsun.boot.library.path=")) {
                    for (const std::string& entry : Split(value("-Dsun.boot.library.path="), ":"))
                        bootLibraryPath_.push_back(entry.empty() ? std::string() : Absolute(entry));
                }
            }
        }
    }

    std::vector<std::string> Take() { return std::move(paths_); }
    const std::string& Refusal() const { return refusal_; }

private:
    std::string Absolute(const std::string& path) const {
        const std::filesystem::path p = path.empty() ? std::filesystem::path(workDir_)
                                        : path.front() == '/' ? std::filesystem::path(path)
                                                              : std::filesystem::path(workDir_) / path;
        return p.lexically_normal().string();
    }

    // A library the dynamic loader looks up by name: where it finds it. The
    // program's own run path may come before or after LD_LIBRARY_PATH; a
    // copy in any of its folders is judged too.
    bool AddLoaderLibrary(const std::string& name) {
        if (name.find('/') != std::string::npos) {
            Add(name);
            return true;
        }
        bool found = false;
        for (const std::string& folder : programRunPath_) {
            struct stat st {};
            if (::stat((folder + "/" + name).c_str(), &st) != 0) continue;
            Add(folder + "/" + name);
            found = true;
        }
        const std::vector<std::string> files = FindLibraryAsLoader(name, libraryPath_);
        for (const std::string& file : files) Add(file);
        return found || !files.empty();
    }

    // A file of options: judged as a file the process loads, and read for
    // what it names. One that cannot be read (missing, no regular file,
    // larger than we read) cannot be judged.
    bool ReadOptionFile(const std::string& path, std::string& text) {
        const std::string file = Absolute(path);
        paths_.push_back(file);
        if (ReadFileBytes(file, text, kMaxOptionFile)) return true;
        Refuse("the options file " + file + " cannot be read to judge it (missing, no regular file, unreadable or " +
               "over " + std::to_string(kMaxOptionFile) + " bytes)");
        return false;
    }

    std::string workDir_;
    std::vector<std::string> paths_;
    std::string refusal_;
    std::string preload_;
    std::vector<std::string> libraryPath_;      // LD_LIBRARY_PATH's folders
    std::vector<std::string> bootLibraryPath_;  // what -Dsun.boot.library.path adds
    std::vector<std::pair<std::string, std::string>> jvmLibraries_;  // word, library name
    std::vector<std::string> loaderLibraries_;  // bare -agentpath names
    std::vector<std::string> programRunPath_;
};

// A path still to be made is judged by the folder that would hold it.
bool IsTrustedPath(const std::string& path, uid_t runner, std::string* why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? platform::IsTrustedFolder(path, runner, why)
                                   : platform::IsTrustedProgram(path, runner, why);
    }
    std::string folder = path;
    while (folder.size() > 1) {
        folder.resize(folder.find_last_of('/') == 0 ? 1 : folder.find_last_of('/'));
        if (::stat(folder.c_str(), &st) == 0) return platform::IsTrustedFolder(folder, runner, why);
    }
    return platform::IsTrustedFolder("/", runner, why);
}

bool MayAccess(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const struct stat& st, mode_t ownerBit) {
    if (uid == 0) return true;
    if (st.st_uid == uid) return st.st_mode & ownerBit;
    bool inGroup = st.st_gid == gid;
    for (gid_t g : groups) inGroup = inGroup || g == st.st_gid;
    if (inGroup) return st.st_mode & (ownerBit >> 3);
    return st.st_mode & (ownerBit >> 6);
}

bool MayAccess(const platform::UserLaunch& l, const struct stat& st, mode_t ownerBit) {
    return MayAccess(l.uid, l.gid, l.groups, st, ownerBit);
}


// The record's form: every field as "<length>:<bytes>", the whole in hex.
void Put(std::string& out, const std::string& field) { out += std::to_string(field.size()) + ":" + field; }

bool Get(std::string_view& in, std::string& field) {
    const std::size_t colon = in.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 9) return false;
    std::size_t length = 0;
    for (char c : in.substr(0, colon)) {
        if (c < '0' || c > '9') return false;
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (in.size() - colon - 1 < length) return false;
    field = std::string(in.substr(colon + 1, length));
    in.remove_prefix(colon + 1 + length);
    return true;
}

bool GetNumber(std::string_view& in, unsigned long& value) {
    std::string field;
    if (!Get(in, field) || field.empty() || field.size() > 10 || field.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoul(field);
    return true;
}

bool GetList(std::string_view& in, std::vector<std::string>& list) {
    unsigned long count = 0;
    if (!GetNumber(in, count) || count > 100000) return false;
    list.resize(count);
    for (std::string& item : list) {
        if (!Get(in, item)) return false;
    }
    return true;
}

constexpr const char* kRecordForm = "launch1";

}  // namespace

std::optional<platform::UserLaunch> ReadServerLaunch(pid_t pid, const std::string& program) {
    if (pid <= 0 || program.empty() || program.front() != '/') return std::nullopt;
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    std::string environ, status;
    if (!ReadFileBytes(proc + "environ", environ) || !ReadFileBytes(proc + "status", status)) return std::nullopt;
    platform::UserLaunch l;
    l.program = program;
    l.argv = ProcessArguments(pid);  // an empty argument stays one
    for (std::string& entry : serverlocate::CommandWords(environ)) {
        if (entry.find('=') != std::string::npos) l.environment.push_back(std::move(entry));
    }
    if (l.argv.empty() || !ReadIds(status, l)) return std::nullopt;
    const std::string cwd = serverlocate::ProcessWorkDir(pid);
    if (!cwd.empty() && cwd.front() == '/') l.workDir = cwd;
    struct stat out {};
    const std::string output = LinkOf(proc + "fd/1");
    if (::stat((proc + "fd/1").c_str(), &out) == 0 && S_ISREG(out.st_mode) && !output.empty() &&
        output.front() == '/') {
        l.outputPath = output;
    }
    return l;
}

bool IsLoaderVariable(std::string_view name) {
    static const std::string_view kNames[] = {"GCONV_PATH",      "LOCPATH",           "OPENSSL_MODULES",
                                              "OPENSSL_ENGINES", "OPENSSL_CONF",      "CLASSPATH",
                                              "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS"};
    if (name.substr(0, 3) == "LD_") return true;
    for (std::string_view n : kNames) {
        if (name == n) return true;
    }
    return false;
}

std::vector<std::string> LaunchLoadedPaths(const platform::UserLaunch& launch, std::string* unjudged,
                                           const StartFormReader* reader) {
    LoadedPaths paths(launch.workDir);
    std::map<std::string, std::string> env;
    for (const std::string& entry : launch.environment) {
        const std::string::size_type eq = entry.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = entry.substr(0, eq);
        // The first of a name is what getenv() finds.
        if (env.emplace(name, entry.substr(eq + 1)).second) paths.AddVariable(name, env[name]);
    }
    const std::string program = BaseName(launch.program);
    const std::vector<std::string> args = LaunchArguments(launch);
    if (program == "java") paths.AddJvmOptions(args, JvmWords::CommandLine, 0);
    if (reader) {
        reader->Read(launch, env, paths);
    } else {
        // Configuration text on the command line is read only by its server's reader.
        const bool nginx = program == "nginx", httpd = program == "httpd" || program == "apache2";
        ForEachShortOption(args, nginx ? "pecgs" : "CcDdEefk", [&](char option, const std::string& value) {
            if ((nginx && option == 'g') || (httpd && (option == 'C' || option == 'c')))
                paths.Refuse(program + "'s -" + std::string(1, option) + " \"" + value +
                             "\" is configuration text, and no reader of it was given");
        });
    }
    paths.Finish(launch.program, program == "java" ? JavaHome(launch.program) : std::string());
    if (unjudged) *unjudged = paths.Refusal();
    return paths.Take();
}

bool IsLaunchTrusted(const platform::UserLaunch& launch, const std::vector<std::string>& rootFolders,
                     std::string* why, const StartFormReader* reader) {
    if (!platform::IsTrustedProgram(launch.program, launch.uid, why)) return false;
    std::string unjudged;
    const std::vector<std::string> loaded = LaunchLoadedPaths(launch, &unjudged, reader);
    if (!unjudged.empty()) {
        if (why) *why = "its start form cannot be judged: " + unjudged;
        return false;
    }
    for (const std::string& path : loaded) {
        std::string reason;
        if (!IsTrustedPath(path, launch.uid, &reason)) {
            // Found through a link, the file it really is is named too.
            std::error_code error;
            const std::filesystem::path real = std::filesystem::canonical(path, error);
            const std::string through = !error && real.string() != path ? " (" + real.string() + ")" : "";
            if (why) *why = "it would load " + path + through + ": " + reason;
            return false;
        }
    }
    if (launch.uid != 0) return true;
    for (const std::string& folder : rootFolders) {
        if (!folder.empty() && !platform::IsTrustedFolder(folder, 0, why)) return false;
    }
    return true;
}

bool CanLaunchUserRead(const platform::UserLaunch& launch, const std::string& path, std::string* why) {
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    if (path.empty() || path.front() != '/') return fail("not an absolute path: " + path);
    std::string walked;
    std::string::size_type at = 1;
    for (;;) {
        const std::string::size_type slash = path.find('/', at);
        walked = path.substr(0, slash == std::string::npos ? path.size() : slash);
        struct stat st {};
        if (::stat(walked.c_str(), &st) != 0) return fail(walked + ": " + std::strerror(errno));
        const bool last = slash == std::string::npos || slash + 1 == path.size();
        if (last) {
            if (!MayAccess(launch, st, S_IRUSR)) return fail(walked + " is not readable by user " + std::to_string(launch.uid));
            return true;
        }
        if (!MayAccess(launch, st, S_IXUSR)) return fail(walked + " cannot be entered by user " + std::to_string(launch.uid));
        at = slash + 1;
    }
}

std::vector<ServerReader> ProcessReaders(pid_t pid) {
    std::string status;
    if (pid <= 0 || !ReadFileBytes("/proc/" + std::to_string(pid) + "/status", status)) return {};
    // "Uid:" and "Gid:" list the real, effective, saved and file-system ids.
    std::vector<unsigned long> uids, gids;
    std::vector<gid_t> groups;
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        std::vector<unsigned long>* ids = key == "Uid:" ? &uids : key == "Gid:" ? &gids : nullptr;
        for (unsigned long value = 0; (ids || key == "Groups:") && words >> value;) {
            if (ids) ids->push_back(value);
            else groups.push_back(static_cast<gid_t>(value));
        }
    }
    if (uids.size() < 2 || gids.size() < 2) return {};
    std::vector<ServerReader> readers{{static_cast<uid_t>(uids[1]), static_cast<gid_t>(gids[1]), groups}};
    if (uids[0] != uids[1] || gids[0] != gids[1]) {
        readers.push_back({static_cast<uid_t>(uids[0]), static_cast<gid_t>(gids[0]), groups});
    }
    return readers;
}

ServerReader ReaderOf(const platform::UserLaunch& launch) { return {launch.uid, launch.gid, launch.groups}; }

bool StillReadableWithin(const std::vector<ServerReader>& readers, const std::string& path, mode_t mask,
                         std::string* why) {
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return true;
    struct stat cut = now;
    cut.st_mode = (now.st_mode & ~static_cast<mode_t>(07777)) | (now.st_mode & mask);
    for (const ServerReader& r : readers) {
        if (MayAccess(r.uid, r.gid, r.groups, now, S_IRUSR) && !MayAccess(r.uid, r.gid, r.groups, cut, S_IRUSR)) {
            if (why) {
                *why = "user " + std::to_string(r.uid) + " (group " + std::to_string(r.gid) + ") reads " + path +
                       " only through the bits that would be taken away";
            }
            return false;
        }
    }
    return true;
}

std::wstring LaunchRecordText(const platform::UserLaunch& l) {
    std::string out;
    Put(out, kRecordForm);
    Put(out, l.program);
    Put(out, std::to_string(l.uid));
    Put(out, std::to_string(l.gid));
    Put(out, std::to_string(l.umask));
    Put(out, l.workDir);
    Put(out, l.outputPath);
    Put(out, std::to_string(l.groups.size()));
    for (gid_t g : l.groups) Put(out, std::to_string(g));
    for (const std::vector<std::string>* list : {&l.argv, &l.environment}) {
        Put(out, std::to_string(list->size()));
        for (const std::string& item : *list) Put(out, item);
    }
    return Utf8ToWide(platform::HexLower(reinterpret_cast<const unsigned char*>(out.data()), out.size()));
}

std::optional<platform::UserLaunch> LaunchFromRecordText(std::wstring_view text) {
    if (text.empty() || text.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    auto digit = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    std::string_view in(bytes);
    platform::UserLaunch l;
    std::string form;
    unsigned long uid = 0, gid = 0, mask = 0, groups = 0;
    if (!Get(in, form) || form != kRecordForm || !Get(in, l.program) || !GetNumber(in, uid) || !GetNumber(in, gid) ||
        !GetNumber(in, mask) || !Get(in, l.workDir) || !Get(in, l.outputPath) || !GetNumber(in, groups) ||
        groups > 65536) {
        return std::nullopt;
    }
    for (unsigned long i = 0; i < groups; ++i) {
        unsigned long g = 0;
        if (!GetNumber(in, g)) return std::nullopt;
        l.groups.push_back(static_cast<gid_t>(g));
    }
    if (!GetList(in, l.argv) || !GetList(in, l.environment) || !in.empty() || l.argv.empty() ||
        l.program.empty() || l.program.front() != '/') {
        return std::nullopt;
    }
    l.uid = static_cast<uid_t>(uid);
    l.gid = static_cast<gid_t>(gid);
    l.umask = static_cast<mode_t>(mask & 0777);
    return l;
}

void ReapServerInBackground(pid_t pid, const std::shared_ptr<platform::OwnControlGroup>& group) {
    // A master's workers can outlast it by a moment.
    platform::ReapInBackground(pid, [group] {
        if (group) group->WaitEmpty(std::chrono::seconds(10));
    });
}

LaunchOutcome LaunchServer(const platform::UserLaunch& launch, LaunchWait how, std::chrono::milliseconds wait,
                           const std::shared_ptr<platform::OwnControlGroup>& group) {
    LaunchOutcome r;
    platform::UniqueFd capture;
    platform::SpawnAsOptions options;
    options.reap = false;
    if (group) options.groupProcsFd = group->ProcsFd();
    if (how == LaunchWait::UntilExit) {
        capture.reset(::memfd_create("server-output", MFD_CLOEXEC));
        if (!capture) {
            r.output = std::string("cannot collect the output of ") + launch.program + ": " + std::strerror(errno);
            return r;
        }
        options.outputFd = capture.get();
    }
    int error = 0;
    const pid_t pid = platform::SpawnAsUser(launch, &error, options);
    if (pid <= 0) {
        r.output = "cannot start " + launch.program + " as user " + std::to_string(launch.uid) + ": " +
                   std::strerror(error);
        return r;
    }
    r.started = true;
    r.pid = pid;
    if (const std::optional<platform::ProcessIdentity> id = platform::IdentifyProcess(pid)) r.startTime = id->startTime;
    if (how == LaunchWait::LeaveRunning) {
        ReapServerInBackground(pid, group);
        return r;
    }
    int status = 0;
    if (platform::WaitForChild(pid, wait, &status) == platform::WaitOutcome::Exited) {
        r.exited = true;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        ReapServerInBackground(pid, group);  // a server that stays in the foreground
    }
    constexpr std::size_t kMaxOutput = 65536;
    std::string text(kMaxOutput, '\0');
    const ssize_t n = ::pread(capture.get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    r.output = std::move(text);
    return r;
}
