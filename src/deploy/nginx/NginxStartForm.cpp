/*
 * Reads nginx's -g directives from a launch and reports every file they lead nginx to read or
 * load, refusing through StartFormFiles what cannot be judged. Read works out the prefix and the
 * configuration folder as nginx's command line gives them, then hands each -g text, scanned and
 * free of blocks, to one Walk. Walk follows load_module, ssl_engine, env and include; an include
 * scans the named or matching files and walks their directives one level deeper. One Walk serves
 * every -g text, so a file reached twice is reported each time but scanned once.
 */
#include "deploy/nginx/NginxStartForm.h"

#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "common/ByteText.h"
#include "common/FileIo.h"
#include "common/Utf8Conv.h"
#include "deploy/LaunchWords.h"
#include "deploy/LibraryLookup.h"
#include "deploy/nginx/NginxConfScanner.h"
#include "deploy/nginx/NginxConfTree.h"

namespace {

// Bounds against an include loop or a pattern over a huge folder.
constexpr int kMaxNesting = 32;
// Counts distinct files scanned, all -g texts together.
constexpr std::size_t kMaxFiles = 4096;
// Larger files count as unreadable and are refused.
constexpr std::size_t kMaxFileBytes = 16u << 20;

// An empty or absolute path comes back as it is; otherwise it is joined to the folder, so "/srv"
// and "nginx" give "/srv/nginx", and an empty folder stands for "/".
std::string FromFolder(const std::string& folder, const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    return (std::filesystem::path(folder.empty() ? "/" : folder) / path).string();
}

class Walk {
public:
    Walk(StartFormFiles& files, const std::map<std::string, std::string>& env, std::string workDir,
         std::string prefix, std::string confPrefix)
        : files_(files), env_(env), workDir_(std::move(workDir)), prefix_(std::move(prefix)),
          confPrefix_(std::move(confPrefix)) {}

    // The directives of one text, at every depth (nginx takes a block only
    // from a file, and -g is checked for that before).
    void Directives(const ByteText& text, const NginxConf& conf, const std::string& where, int depth) {
        for (const NginxDirective& d : conf.directives) {
            // nginx matches the name once its quotes are gone.
            const std::string name = NginxTokenValue(text, d.name).Bytes();
            // Other directives name no file nginx reads, so they are skipped.
            if (name != "load_module" && name != "include" && name != "ssl_engine" && name != "env") continue;
            // Each of the four takes exactly one word; another count cannot be judged and is
            // refused.
            if (d.argCount != 1) {
                files_.Refuse(where + ": " + name + " with " + std::to_string(d.argCount) + " words");
                continue;
            }
            const std::string arg = NginxArg(text, conf, d, 0).Bytes();
            if (name == "load_module") {
                if (const std::optional<std::string> file = Resolve(prefix_, arg, where, name)) files_.Reads(*file);
            } else if (name == "ssl_engine") {
                files_.Reads(OpenSslEngineFile(arg, env_, workDir_));
            } else if (name == "env") {
                // An env without "=" sets no variable and reports nothing.
                const std::size_t eq = arg.find('=');
                if (eq != std::string::npos) files_.Sets(arg.substr(0, eq), arg.substr(eq + 1));
            } else {
                Include(arg, where, depth);
            }
        }
    }

private:
    // A relative word is from the prefix (a module) or the configuration's
    // folder (an include), themselves from the working folder.
    std::optional<std::string> Resolve(const std::string& base, const std::string& word, const std::string& where,
                                       const std::string& directive) {
        if (!word.empty() && word.front() == '/') return word;
        // The bases end with '/', so plain concatenation is enough; an unknown base makes a
        // relative word unresolvable.
        if (base.empty() || word.empty()) {
            files_.Refuse(where + ": " + directive + " " + word + " is relative to a folder the start form does not name");
            return std::nullopt;
        }
        return base + word;
    }

    void Include(const std::string& pattern, const std::string& where, int depth) {
        const std::optional<std::string> path = Resolve(confPrefix_, pattern, where, "include");
        if (!path) return;
        // An -g text is depth 0 and an include's file is its depth plus one, so a chain of 32
        // includes is followed and the next is refused.
        if (depth >= kMaxNesting) return files_.Refuse(where + ": includes nest deeper than " + std::to_string(kMaxNesting));
        std::vector<std::string> matches{*path};
        // The folder reported is the path up to the last slash before the first wildcard; a slash
        // at position 0 means the root folder.
        const std::size_t wild = path->find_first_of("*?[");
        if (wild != std::string::npos) {
            // Whoever can write the folder the pattern lists chooses what matches.
            const std::size_t slash = path->rfind('/', wild);
            files_.Reads(slash == 0 ? "/" : path->substr(0, slash));
            matches = NginxIncludeFiles(*path);
        }
        for (const std::string& file : matches) {
            // Reported before the duplicate check, so a file included twice is named each time but
            // its directives are walked once, which also ends include loops.
            files_.Reads(file);
            if (!seen_.insert(file).second) continue;
            // Going over the bound stops this whole include, including its remaining matches.
            if (seen_.size() > kMaxFiles) return files_.Refuse(where + ": more than " + std::to_string(kMaxFiles) + " files included");
            std::string bytes;
            if (!ReadFileBytes(file, bytes, kMaxFileBytes)) {
                files_.Refuse(where + " includes " + file + ", which cannot be read to judge it");
                continue;
            }
            const ByteText text = ByteText::FromBytes(bytes);
            const NginxConf conf = ScanNginxConf(text);
            if (!conf.balanced) {
                files_.Refuse(file + " (included by " + where + ") cannot be read as nginx configuration: " +
                              WideToUtf8(conf.fault));
                continue;
            }
            Directives(text, conf, file, depth + 1);
        }
    }

    StartFormFiles& files_;
    const std::map<std::string, std::string>& env_;
    std::string workDir_;
    std::string prefix_;      // ends with '/', or empty when unknown
    std::string confPrefix_;  // likewise
    std::set<std::string> seen_;
};

}  // namespace

NginxStartForm::NginxStartForm(std::string builtInPrefix, std::string builtInConf)
    : prefix_(std::move(builtInPrefix)), conf_(std::move(builtInConf)) {}

void NginxStartForm::Read(const platform::UserLaunch& launch, const std::map<std::string, std::string>& env,
                          StartFormFiles& files) const {
    const std::vector<std::string> args = LaunchArguments(launch);
    std::optional<std::string> prefix, conf;
    std::vector<std::string> params;
    ForEachShortOption(args, "pecgs", [&](char option, const std::string& value) {
        if (option == 'p') prefix = value;  // the last one counts, as in nginx
        if (option == 'c') conf = value;
        if (option == 'g') params.push_back(value);
    });
    // Without -g the command line adds no directives and nothing is reported.
    if (params.empty()) return;
    const std::string workDir = launch.workDir.empty() ? "/" : launch.workDir;
    std::string pre = FromFolder(workDir, prefix ? *prefix : prefix_);
    // A trailing slash lets Resolve append words directly: "/usr/local/nginx" becomes
    // "/usr/local/nginx/".
    if (!pre.empty() && pre.back() != '/') pre += '/';
    std::string confFile = conf ? *conf : conf_;
    // A relative -c is from the prefix; without a prefix the file, and so every relative include,
    // is unknown.
    if (!confFile.empty() && confFile.front() != '/') confFile = pre.empty() ? std::string() : pre + confFile;
    // find_last_of gives npos for no slash, and npos plus one is 0, so the folder is empty;
    // "/usr/local/nginx/conf/nginx.conf" gives "/usr/local/nginx/conf/".
    const std::string confPrefix = confFile.substr(0, confFile.find_last_of('/') + 1);
    Walk walk(files, env, workDir, pre, confPrefix);
    for (const std::string& param : params) {
        const std::string where = "nginx's -g \"" + param + "\"";
        const ByteText text = ByteText::FromBytes(param);
        const NginxConf directives = ScanNginxConf(text);
        if (!directives.balanced) {
            files.Refuse(where + " cannot be read as directives: " + WideToUtf8(directives.fault));
            continue;
        }
        // nginx takes only plain directives in -g; a block there is refused rather than walked.
        bool block = false;
        for (const NginxDirective& d : directives.directives) block = block || d.isBlock;
        if (block) {
            files.Refuse(where + " cannot be read as directives: it opens a block");
            continue;
        }
        walk.Directives(text, directives, where, 0);
    }
}
