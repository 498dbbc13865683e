/*
 * Reads httpd's -C and -c options from a launch command line and reports to a StartFormFiles every
 * file the lines they hold would make httpd read or load, refusing wherever that cannot be settled
 * from the start form alone. Read gathers the option words, OptionLines joins them into logical
 * lines, and a Walk reads those lines while tracking Defines, their values, the server root and
 * which names are in doubt. Walk::Lines expands and scans each line, follows section nesting, and
 * hands other directives to Directive, which reports loads and recurses through Include into the
 * FileLines of each included file. The -C lines must be walked before AfterConfigurationFile and
 * the -c lines after it.
 */
#include "deploy/apache/ApacheStartForm.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "common/ByteText.h"
#include "common/FileIo.h"
#include "common/Utf8Conv.h"
#include "deploy/LaunchWords.h"
#include "deploy/LibraryLookup.h"
#include "deploy/apache/ApacheConfScanner.h"
#include "deploy/apache/ApacheConfTree.h"

namespace {

// Include recursion stops here with a refusal, so a file that includes itself ends after this many
// levels.
constexpr int kMaxNesting = 32;
// Size cap handed to ReadFileBytes for each included file: 16 << 20 is 16,777,216 bytes.
constexpr std::size_t kMaxFileBytes = 16u << 20;

// ASCII-only lowercasing, so directive names compare without regard to case while other bytes,
// UTF-8 included, pass through unchanged.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

std::string Trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The logical lines of a configuration file as httpd reads them: a
// backslash at a line's end joins the next line on directly.
std::vector<std::string> FileLines(const ByteText& text) {
    std::vector<std::string> lines;
    const ApacheConf conf = ScanApacheConf(text);
    for (const ApacheDirective& d : conf.directives) {
        const std::string raw = text.Bytes().substr(d.lineBegin, d.end - d.lineBegin);
        std::string line;
        // A backslash followed by any carriage returns and then a line feed is dropped along with
        // them, so "Include \<CR><LF>conf" becomes "Include conf"; a backslash anywhere else is
        // kept.
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\') {
                std::size_t j = i + 1;
                while (j < raw.size() && raw[j] == '\r') ++j;
                if (j < raw.size() && raw[j] == '\n') {
                    i = j;
                    continue;
                }
            }
            line += raw[i];
        }
        // Trimming lets Lines spot blank lines and '#' comments by their first character.
        lines.push_back(Trimmed(line));
    }
    return lines;
}

// Carries what httpd would know at each point of the walk, updated line by line in file order, so
// the order of Lines calls matters.
class Walk {
public:
    Walk(StartFormFiles& files, const std::map<std::string, std::string>& env, std::string workDir,
         std::optional<std::string> root, std::set<std::string> defines)
        : files_(files), env_(env), workDir_(std::move(workDir)), root_(std::move(root)),
          defines_(std::move(defines)) {}

    // The configuration file read between the -C and the -c lines may
    // define, undefine and move the root at will: after it nothing of
    // that is settled by the start form.
    void AfterConfigurationFile() {
        // From here every ${NAME} and every IfDefine counts as unsettled, and FromRoot can no
        // longer resolve relative paths.
        allUnsettled_ = true;
        rootUnsettled_ = true;
    }

    void Lines(const std::vector<std::string>& lines, const std::string& where, int depth) {
        // Holds the states of the enclosing sections opened in this file; it is local, so each
        // included file starts with none.
        std::vector<State> sections;  // httpd closes a file's sections in that file
        for (const std::string& line : lines) {
            if (line.empty() || line.front() == '#') continue;
            // Inside any Off section a line is not expanded, since httpd would not read it.
            const bool skipped = std::find(sections.begin(), sections.end(), State::Off) != sections.end();
            bool unsettled = false;
            const std::string expanded = skipped ? line : Expand(line, unsettled);
            const ByteText text = ByteText::FromBytes(expanded);
            const ApacheConf conf = ScanApacheConf(text);
            // A line in which the scanner finds no directive is passed over.
            if (conf.directives.empty()) continue;
            const ApacheDirective& d = conf.directives.front();
            const std::string name = Lower(ApacheName(text, d));
            if (d.kind == ApacheDirective::Kind::Close) {
                // A closing tag with no open section is ignored rather than refused.
                if (!sections.empty()) sections.pop_back();
                continue;
            }
            if (skipped) {
                // What httpd passes over is read only for where its section ends.
                if (d.kind == ApacheDirective::Kind::Open) sections.push_back(State::Off);
                continue;
            }
            std::vector<std::string> args;
            for (const ApacheToken& t : d.args) args.push_back(ApacheArg(text, t).Bytes());
            if (d.kind == ApacheDirective::Kind::Open) {
                sections.push_back(SectionState(name, args, unsettled));
                continue;
            }
            // A directive counts as in doubt when its own expansion is unsettled or any enclosing
            // section is InDoubt.
            const bool inDoubt = unsettled ||
                                 std::find(sections.begin(), sections.end(), State::InDoubt) != sections.end();
            Directive(name, args, line, unsettled, inDoubt, where, depth);
        }
    }

private:
    enum class State { On, Off, InDoubt };

    // ${NAME} replaced in the whole line, from a Define's value, else the
    // environment; unknown names stay as written. unsettled is set when a
    // name's value is not settled by the start form.
    std::string Expand(const std::string& line, bool& unsettled) const {
        std::string out;
        for (std::size_t i = 0; i < line.size();) {
            // A variable is taken only where "${" starts at i and a '}' follows; "${}" has an
            // empty name and is copied literally, one character at a time.
            const std::size_t close = line.compare(i, 2, "${") == 0 ? line.find('}', i + 2) : std::string::npos;
            if (close == std::string::npos || close == i + 2) {
                out += line[i++];
                continue;
            }
            const std::string name = line.substr(i + 2, close - i - 2);
            // The line is marked unsettled even when a value is found, since a Define in doubt may
            // have changed it.
            if (allUnsettled_ || unsettled_.count(name)) unsettled = true;
            const auto value = values_.find(name);
            const auto set = env_.find(name);
            // A Define's value wins over the environment: with Define X a and X=b in the
            // environment, "${X}/m" becomes "a/m".
            if (value != values_.end()) out += value->second;
            else if (set != env_.end()) out += set->second;
            else out += line.substr(i, close + 1 - i);
            i = close + 1;
        }
        return out;
    }

    State SectionState(const std::string& name, const std::vector<std::string>& args, bool unsettled) const {
        if (name == "ifdefine" && !args.empty() && !unsettled) {
            std::string define = args.front();
            const bool negate = !define.empty() && define.front() == '!';
            if (negate) define.erase(0, 1);
            if (allUnsettled_ || unsettled_.count(define)) return State::InDoubt;
            // Example: with -D SSL, "<IfDefine !SSL>" gives negate true and a present define, true
            // != true is false, so the section is Off.
            return (defines_.count(define) != 0) != negate ? State::On : State::Off;
        }
        // Other conditions (modules, files, versions) are not judged here:
        // what they hold is read as if they held.
        if (unsettled || name.rfind("if", 0) == 0) return State::InDoubt;
        return State::On;
    }

    void Directive(const std::string& name, const std::vector<std::string>& args, const std::string& line,
                   bool unsettled, bool inDoubt, const std::string& where, int depth) {
        const bool loads = name == "include" || name == "includeoptional" || name == "loadmodule" ||
                           name == "loadfile" || name == "sslcryptodevice";
        // An unsettled load, or a line whose directive name itself is a variable, cannot be
        // judged, so it is refused.
        if (unsettled && (loads || line.compare(0, 2, "${") == 0)) {
            return files_.Refuse(where + ": \"" + line + "\" names a variable the start form does not settle");
        }
        if ((name == "define" || name == "undefine") && !args.empty()) {
            // Which name it sets may itself hang on the unsettled value.
            if (unsettled) allUnsettled_ = true;
            const std::string& define = args.front();
            if (inDoubt) unsettled_.insert(define);
            else unsettled_.erase(define);
            // Both sets are cleared first, so Undefine removes a name and its value, and a Define
            // without a value leaves none behind.
            values_.erase(define);
            defines_.erase(define);
            if (name == "define") {
                defines_.insert(define);
                if (args.size() > 1) values_[define] = args[1];
            }
        } else if (name == "serverroot" && args.size() == 1) {
            root_ = FromRoot(args.front());
            // The root stays unusable when it was set in doubt or a relative path had no root to
            // join onto.
            rootUnsettled_ = inDoubt || !root_;
        } else if (name == "loadmodule") {
            if (args.size() != 2) return files_.Refuse(where + ": \"" + line + "\" is not a LoadModule httpd takes");
            Loads(args[1], where);
        } else if (name == "loadfile") {
            for (const std::string& file : args) Loads(file, where);
        } else if (name == "sslcryptodevice" && args.size() == 1) {
            // "builtin" names no file; any other engine name goes to OpenSslEngineFile with the
            // environment and working folder.
            if (Lower(args.front()) != "builtin") files_.Reads(OpenSslEngineFile(args.front(), env_, workDir_));
        } else if ((name == "include" || name == "includeoptional") && args.size() == 1) {
            Include(args.front(), name == "includeoptional", where, depth);
        }
    }

    std::optional<std::string> FromRoot(const std::string& path) const {
        // An absolute path is kept as it is; a relative one needs a known, settled root.
        if (!path.empty() && path.front() == '/') return path;
        if (!root_ || rootUnsettled_) return std::nullopt;
        return (std::filesystem::path(*root_) / path).string();
    }

    std::optional<std::string> Resolve(const std::string& word, const std::string& where) {
        const std::optional<std::string> path = FromRoot(word);
        if (!path) files_.Refuse(where + ": " + word + " is relative to a server root the start form does not settle");
        return path;
    }

    void Loads(const std::string& word, const std::string& where) {
        if (const std::optional<std::string> path = Resolve(word, where)) files_.Reads(*path);
    }

    void Include(const std::string& pattern, bool optional, const std::string& where, int depth) {
        const std::optional<std::string> path = Resolve(pattern, where);
        if (!path) return;
        if (depth >= kMaxNesting) return files_.Refuse(where + ": includes nest deeper than " + std::to_string(kMaxNesting));
        std::string trimmed = *path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        const std::size_t wild = trimmed.find_first_of("*?[");
        std::error_code error;
        if (wild != std::string::npos) {
            // Whoever can write the folder a pattern lists chooses what matches.
            const std::size_t slash = trimmed.rfind('/', wild);
            files_.Reads(slash == 0 ? "/" : trimmed.substr(0, slash));
        } else if (!std::filesystem::exists(trimmed, error)) {
            // A file still missing is judged by who could make it.
            files_.Reads(trimmed);
            // IncludeOptional of a missing file is only reported; plain Include is also refused.
            if (!optional) files_.Refuse(where + " includes " + trimmed + ", which cannot be read to judge it");
            return;
        } else if (std::filesystem::is_directory(trimmed, error)) {
            // A folder is reported itself, since its listing decides which files are read.
            files_.Reads(trimmed);
        }
        for (const std::wstring& wide : ApacheIncludeFiles(Utf8ToWideLenient(trimmed))) {
            const std::string file = WideToUtf8(wide);
            files_.Reads(file);
            std::string bytes;
            // An unreadable file is refused, but the remaining matches are still walked.
            if (!ReadFileBytes(file, bytes, kMaxFileBytes)) {
                files_.Refuse(where + " includes " + file + ", which cannot be read to judge it");
                continue;
            }
            // Each included file is walked one level deeper, with its own path named in any
            // refusal.
            Lines(FileLines(ByteText::FromBytes(bytes)), file, depth + 1);
        }
    }

    // files_ and env_ are references, so both must outlive the Walk, as they do in Read.
    StartFormFiles& files_;
    const std::map<std::string, std::string>& env_;
    std::string workDir_;
    std::optional<std::string> root_;
    bool rootUnsettled_ = false;
    std::set<std::string> defines_;
    std::map<std::string, std::string> values_;
    std::set<std::string> unsettled_;  // names a Define in doubt may have changed
    bool allUnsettled_ = false;
};

// The lines of -C (or of -c) as httpd joins them: each word a line, one
// that ends with a backslash and a line end continued by the next word.
std::optional<std::vector<std::string>> OptionLines(const std::vector<std::string>& words, char option,
                                                    StartFormFiles& files) {
    std::vector<std::string> lines;
    std::string line;
    bool open = false;
    for (const std::string& word : words) {
        std::string w = word;
        bool continued = false;
        // A word continues only when it ends in a backslash and a line feed, with an optional
        // carriage return between: words "Define A\<LF>" and "B" join into "Define AB".
        if (w.size() >= 2 && w.back() == '\n') {
            std::size_t end = w.size() - 1;
            if (end > 0 && w[end - 1] == '\r') --end;
            if (end > 0 && w[end - 1] == '\\') {
                w.resize(end - 1);
                continued = true;
            }
        }
        if (w.find_first_of("\r\n") != std::string::npos) {
            // Any other line end inside a word is refused, and the whole option is dropped.
            files.Refuse("httpd's -" + std::string(1, option) + " \"" + word + "\" holds a line end");
            return std::nullopt;
        }
        line += w;
        open = continued;
        if (continued) continue;
        lines.push_back(Trimmed(line));
        line.clear();
    }
    // A final continued word with nothing after it still forms a line.
    if (open) lines.push_back(Trimmed(line));
    return lines;
}

}  // namespace

ApacheStartForm::ApacheStartForm(std::string builtInRoot) : root_(std::move(builtInRoot)) {}

void ApacheStartForm::Read(const platform::UserLaunch& launch, const std::map<std::string, std::string>& env,
                           StartFormFiles& files) const {
    const std::vector<std::string> args = LaunchArguments(launch);
    std::vector<std::string> before, after;
    std::set<std::string> defines;
    std::optional<std::string> root;
    // Of the listed letters, only C, c, D and d are acted on here.
    ForEachShortOption(args, "CcDdEefk", [&](char option, const std::string& value) {
        if (option == 'C') before.push_back(value);
        if (option == 'c') after.push_back(value);
        if (option == 'D') defines.insert(value);
        if (option == 'd') root = value;  // the last one counts, as in httpd
    });
    // Without -C or -c, nothing is reported.
    if (before.empty() && after.empty()) return;
    const std::string workDir = launch.workDir.empty() ? "/" : launch.workDir;
    if (!root && !root_.empty()) root = root_;
    // A relative root is joined onto the working folder: -d conf with workDir /srv gives
    // /srv/conf.
    if (root && (root->empty() || root->front() != '/')) root = (std::filesystem::path(workDir) / *root).string();
    Walk walk(files, env, workDir, root, std::move(defines));
    if (const std::optional<std::vector<std::string>> lines = OptionLines(before, 'C', files))
        walk.Lines(*lines, "httpd's -C", 0);
    // Called between the two walks, because the configuration file read in between can change any
    // Define or the root.
    walk.AfterConfigurationFile();
    if (const std::optional<std::vector<std::string>> lines = OptionLines(after, 'c', files))
        walk.Lines(*lines, "httpd's -c", 0);
}
