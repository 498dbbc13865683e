/*
 * Reads an httpd configuration the way the server does: the main file first, then each Include and
 * IncludeOptional in the order met, with folders and wildcards expanded into byte-sorted file
 * lists. Walker loads each file once into files, scans it and marks which directives are active.
 * That judgement uses the IfDefine and IfModule sections and the Define, UnDefine and LoadModule
 * lines already passed, and active directives go into order as (file, directive) pairs. A file
 * included again is replayed from its first judgement instead of being re-read, and a file already
 * on the include stack is skipped. ReloadApacheConfTree repeats the walk over edited texts and
 * planned links, and RescanApacheConfFile re-judges one file alone.
 */
#include "deploy/apache/ApacheConfTree.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/Utf8Conv.h"
#include "platform/FileKind.h"

namespace {

namespace fs = std::filesystem;

// A path is treated as a pattern when it contains any of *, ? or [, the same split ExpandInto
// uses.
bool HasGlob(const std::wstring& s) { return s.find_first_of(L"*?[") != std::wstring::npos; }
bool HasGlob(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// The names in a folder, but "." and "..", in byte order (httpd sorts them
// so, whatever the locale).
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that cannot be opened yields no names, so it adds no files.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return names;
    while (dirent* e = readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // Sorting std::string compares bytes, which gives the locale-independent order.
    std::sort(names.begin(), names.end());
    return names;
}

void ExpandInto(const std::string& path, std::vector<std::wstring>& out);

// A folder is read whole, as httpd reads it: every entry (dot files too),
// sub-folders in turn.
void ExpandPlain(const std::string& path, std::vector<std::wstring>& out) {
    // A path that is not a folder is listed as given, even when missing, and Load then decides
    // whether that is an error.
    if (!platform::IsFolder(path)) {
        out.push_back(Utf8ToWide(path));
        return;
    }
    for (const std::string& name : FolderEntries(path)) {
        const std::string entry = path + "/" + name;
        // Anything that is neither a folder nor a regular file is skipped.
        if (platform::IsFolder(entry)) ExpandPlain(entry, out);
        else if (platform::IsRegularFile(entry)) out.push_back(Utf8ToWide(entry));
    }
}

// A wildcard matches element by element; like httpd's, it never matches
// a leading dot that the pattern does not spell.
void ExpandInto(const std::string& path, std::vector<std::wstring>& out) {
    if (!HasGlob(path)) {
        ExpandPlain(path, out);
        return;
    }
    const std::size_t wild = path.find_first_of("*?[");
    const std::size_t from = path.rfind('/', wild);
    const std::size_t to = path.find('/', wild);
    const std::string folder = from == 0 ? "/" : path.substr(0, from);
    const std::string pattern = path.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
    const std::string rest = to == std::string::npos ? "" : path.substr(to);
    for (const std::string& name : FolderEntries(folder)) {
        // FNM_PERIOD stops a wildcard from matching a leading dot, so "*" does not pick up ".swp".
        if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
        const std::string entry = (folder == "/" ? "" : folder) + "/" + name;
        // When the last element matched, a folder is read whole and a regular file is taken. With
        // more path to go, only folders are followed, and the rest may hold further wildcards.
        if (rest.empty()) {
            if (platform::IsFolder(entry)) ExpandPlain(entry, out);
            else if (platform::IsRegularFile(entry)) out.push_back(Utf8ToWide(entry));
        } else if (platform::IsFolder(entry)) {
            ExpandInto(entry + rest, out);
        }
    }
}

std::vector<std::wstring> Expand(const std::wstring& path, const std::map<std::wstring, std::wstring>& planned) {
    // "conf/sites/" names the folder "conf/sites".
    std::string narrow = WideToUtf8(path);
    while (narrow.size() > 1 && narrow.back() == '/') narrow.pop_back();
    std::vector<std::wstring> out;
    ExpandInto(narrow, out);
    // A planned link joins a pattern over one folder (mods-enabled/*.load)
    // in the order httpd would list it.
    bool added = false;
    // A planned link is matched against the whole pattern, where FNM_PATHNAME keeps * within one
    // element, or must equal the plain path. A link already listed is not added twice.
    for (const auto& [link, target] : planned) {
        const std::string l = WideToUtf8(link);
        const bool matches = HasGlob(narrow) ? fnmatch(narrow.c_str(), l.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0
                                             : l == narrow;
        if (matches && std::find(out.begin(), out.end(), link) == out.end()) {
            out.push_back(link);
            added = true;
        }
    }
    // Sorting whole paths places the link among the files of its folder; without an addition the
    // order from ExpandInto stands.
    if (added) std::sort(out.begin(), out.end());
    return out;
}

// Whether an <IfDefine [!]NAME> section's content is read, given the names
// defined so far.
bool IfDefineHolds(const ByteText& text, const ApacheDirective& d, const ApacheConfTree& tree) {
    // args[0] exists, because SectionHolds reaches this only after IsIfDefine has checked for it.
    ByteText name = ApacheArg(text, d.args[0]);
    const bool negate = !name.empty() && name[0] == '!';
    if (negate) name = name.Substr(1);
    // A leading "!" flips the test: <IfDefine !X> holds when X is not defined.
    return tree.IsDefined(name) != negate;
}

bool IsIfDefine(const ByteText& text, const ApacheDirective& d) {
    return d.kind == ApacheDirective::Kind::Open && ApacheNameIs(text, d, "IfDefine") && !d.args.empty();
}

bool IsIfModule(const ByteText& text, const ApacheDirective& d) {
    return d.kind == ApacheDirective::Kind::Open && ApacheNameIs(text, d, "IfModule") && !d.args.empty();
}

// Whether an <IfModule [!]NAME> section's content is read, given the modules
// loaded so far.
bool IfModuleHolds(const ByteText& text, const ApacheDirective& d, const ApacheConfTree& tree) {
    std::string name = ApacheArg(text, d.args[0]).Bytes();
    const bool negate = !name.empty() && name[0] == '!';
    if (negate) name.erase(0, 1);
    // The name is normalized the same way as LoadModule names, so <IfModule mod_ssl.c> and
    // <IfModule ssl_module> test the same module.
    name = ApacheModuleName(name);
    // Built-in modules count from the start; others only after their LoadModule has been walked,
    // so position in the configuration matters.
    const bool loaded = std::find(tree.builtIn.begin(), tree.builtIn.end(), name) != tree.builtIn.end() ||
                        std::find(tree.modules.begin(), tree.modules.end(), name) != tree.modules.end();
    return loaded != negate;
}

// Whether a section opened by d lets its content be read.
bool SectionHolds(const ByteText& text, const ApacheDirective& d, const ApacheConfTree& tree) {
    if (IsIfDefine(text, d)) return IfDefineHolds(text, d, tree);
    if (IsIfModule(text, d)) return IfModuleHolds(text, d, tree);
    // Any other section, such as <VirtualHost> or <Directory>, passes its content on unchanged.
    return true;
}

class Walker {
public:
    Walker(ApacheConfTree& tree, std::wstring root, const ApacheConfTree* edited = nullptr)
        : tree_(tree), root_(std::move(root)), edited_(edited) {}

    // The index of the file read, or -1 when nothing is read (an optional
    // file that is missing, or a loop).
    int Load(const std::wstring& path, bool optional, const std::wstring& from, int line) {
        // IndexOf compares lexically normalized paths, so "a/./b" finds "a/b".
        const int seen = tree_.IndexOf(path);
        if (seen >= 0) {
            // httpd refuses a loop; we read a file once and skip it there.
            if (std::find(stack_.begin(), stack_.end(), static_cast<std::size_t>(seen)) != stack_.end()) return -1;
            // Included again elsewhere: its directives stand there too.
            Replay(static_cast<std::size_t>(seen));
            return seen;
        }
        // Only distinct files are counted here; repeated includes replay instead and are bounded
        // by kMaxApacheConfDirectives.
        if (tree_.files.size() >= kMaxApacheConfFiles) {
            ThrowEx(L"%s line %d: more than %d configuration files are included", from, line,
                    static_cast<int>(kMaxApacheConfFiles));
        }
        ApacheConfFile file;
        file.path = path;
        struct stat st {};
        const bool exists = ::stat(WideToUtf8(path).c_str(), &st) == 0;
        // Text comes from the edited tree when it has the file, otherwise from a planned link's
        // target, otherwise from the disk.
        const int known = edited_ ? edited_->IndexOf(path) : -1;
        const auto planned = tree_.plannedLinks.find(path);
        if (known >= 0) {
            file.text = edited_->files[static_cast<std::size_t>(known)].text;
            file.asRead = edited_->files[static_cast<std::size_t>(known)].asRead;
        } else if (planned != tree_.plannedLinks.end()) {
            if (!ReadTextFile(planned->second, file.text)) ThrowEx(L"cannot read %s", planned->second);
            file.asRead = file.text;
        } else {
            // Only a missing file under an optional include is skipped; a file that exists but
            // cannot be read throws even then.
            if (!exists && optional) return -1;
            if (!ReadTextFile(path, file.text)) {
                // The main file has no includer, so its message names no line.
                if (from.empty()) ThrowEx(L"cannot read %s", path);
                ThrowEx(L"cannot read %s (included by %s line %d)", path, from, line);
            }
            file.asRead = file.text;
        }
        tree_.files.push_back(std::move(file));
        const std::size_t index = tree_.files.size() - 1;
        // A file stays on stack_ only while its own includes are walked, which is what the loop
        // test above checks.
        stack_.push_back(index);
        Walk(index);
        stack_.pop_back();
        return static_cast<int>(index);
    }

private:
    // A file read before, met again: its active directives (and those of
    // the files it includes) join the order once more, as judged the first
    // time.
    void Replay(std::size_t index) {
        // Files that include each other twice over would repeat without end.
        if (tree_.order.size() > kMaxApacheConfDirectives) {
            ThrowEx(L"%s: the configuration reads more than %d directives", tree_.files[index].path,
                    static_cast<int>(kMaxApacheConfDirectives));
        }
        // The replayed file goes on stack_, so its own includes cannot replay it again.
        stack_.push_back(index);
        const ApacheConfFile& f = tree_.files[index];
        for (std::size_t i = 0; i < f.scan.directives.size(); ++i) {
            // Activity comes from the first walk and is not judged again against the defines and
            // modules now in force.
            if (!tree_.files[index].active[i]) continue;
            tree_.order.emplace_back(index, i);
            const auto inc = tree_.files[index].included.find(i);
            if (inc == tree_.files[index].included.end()) continue;
            // The loop iterates a copy of the included list and skips any file already being
            // replayed.
            for (const std::size_t g : std::vector<std::size_t>(inc->second)) {
                if (std::find(stack_.begin(), stack_.end(), g) == stack_.end()) Replay(g);
            }
        }
        stack_.pop_back();
    }

    void Walk(std::size_t index) {
        // Indexes stay valid while files are appended; references do not.
        auto f = [&]() -> ApacheConfFile& { return tree_.files[index]; };
        f().scan = ScanApacheConf(f().text);
        // An unbalanced file stops the whole load, reporting its first nesting error.
        if (!f().scan.balanced) ThrowEx(L"%s line %d: %s", f().path, f().scan.errorLine, f().scan.error);
        f().active.assign(f().scan.directives.size(), false);
        for (std::size_t i = 0; i < f().scan.directives.size(); ++i) {
            // d is a copy, because Load below may append to files and move the vector's storage.
            const ApacheDirective d = f().scan.directives[i];
            const ByteText& text = f().text;
            // Directives come in text order and a parent precedes its children, so the parent's
            // flag is always set before the child is judged.
            const bool parentActive = d.parent < 0 || f().active[static_cast<std::size_t>(d.parent)];
            bool active = parentActive;
            if (d.kind == ApacheDirective::Kind::Close) {
                // A close follows its open, so each pair enters or leaves the order together.
                active = d.match < 0 || f().active[static_cast<std::size_t>(d.match)];
            } else if (d.kind == ApacheDirective::Kind::Open) {
                active = parentActive && SectionHolds(f().text, d, tree_);
            }
            f().active[i] = active;
            // Open and close lines of active sections enter the order too; only Simple directives
            // act below.
            if (active) tree_.order.emplace_back(index, i);
            if (!active || d.kind != ApacheDirective::Kind::Simple) continue;
            if (ApacheNameIs(text, d, "LoadModule") && !d.args.empty()) {
                // A module loaded here counts for IfModule sections met after this line, in this
                // file or in later ones.
                tree_.modules.push_back(ApacheModuleName(ApacheArg(text, d.args[0]).Bytes()));
            }
            if ((ApacheNameIs(text, d, "Define") || ApacheNameIs(text, d, "UnDefine")) && !d.args.empty()) {
                ByteText name = ApacheArg(text, d.args[0]);
                auto& defs = tree_.defines;
                // Both directives first drop the name and its value, and Define then adds them
                // back, so a repeated Define keeps one entry with the latest value.
                defs.erase(std::remove(defs.begin(), defs.end(), name), defs.end());
                tree_.values.erase(name);
                if (ApacheNameIs(text, d, "Define")) {
                    // The value is expanded with the variables known so far. For example, Define B
                    // ${A}/x after Define A /srv gives B the value /srv/x.
                    if (d.args.size() > 1) tree_.values[name] = tree_.ExpandVars(ApacheArg(text, d.args[1]));
                    defs.push_back(std::move(name));
                }
            } else if ((ApacheNameIs(text, d, "Include") || ApacheNameIs(text, d, "IncludeOptional")) &&
                       !d.args.empty()) {
                const bool optional = ApacheNameIs(text, d, "IncludeOptional");
                // The file names the path in UTF-8.
                const std::wstring named =
                    ApacheConfPath(root_, tree_.ExpandVars(ApacheArg(text, d.args[0])).ToReal());
                const std::wstring from = f().path;
                std::vector<std::size_t> read;
                for (const std::wstring& p : Expand(named, tree_.plannedLinks)) {
                    // Files matched by a wildcard are loaded as optional, like those of
                    // IncludeOptional; only a plain Include of a missing file throws.
                    const int got = Load(p, optional || HasGlob(named), from, d.line);
                    // Skipped files (-1) are left out of included, so Replay never follows them.
                    if (got >= 0) read.push_back(static_cast<std::size_t>(got));
                }
                // Includes are recorded only for active lines, keyed by directive index, which is
                // what Replay reads.
                if (!read.empty()) f().included[i] = std::move(read);
            }
        }
    }

    ApacheConfTree& tree_;
    std::wstring root_;
    const ApacheConfTree* edited_;
    std::vector<std::size_t> stack_;  // the files being read, outermost first
};

}  // namespace

std::wstring ApacheConfPath(const std::wstring& root, const std::wstring& named) {
    // Through UTF-8: a wide path converts by the locale, which may not
    // know "é" at all.
    fs::path p = WideToUtf8(named);
    // A relative path is taken from root. For example, "conf.d/a.conf" under "/etc/httpd" gives
    // "/etc/httpd/conf.d/a.conf", and lexically_normal folds "." and ".." without touching the
    // disk.
    if (!p.is_absolute()) p = fs::path(WideToUtf8(root)) / p;
    return Utf8ToWideLenient(p.lexically_normal().string());
}

// Without planned links, only what exists on disk now is listed.
std::vector<std::wstring> ApacheIncludeFiles(const std::wstring& path) { return Expand(path, {}); }

int ApacheConfTree::IndexOf(const std::wstring& path) const {
    // The query is normalized lexically before the linear comparison against the paths Load
    // stored.
    const std::wstring wanted = Utf8ToWideLenient(fs::path(WideToUtf8(path)).lexically_normal().string());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].path == wanted) return static_cast<int>(i);
    }
    return -1;
}

ByteText ApacheConfTree::ExpandVars(const ByteText& text) const {
    const std::string& value = text.Bytes();
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        // Only "${" with a later "}" starts a variable, so an unclosed "${A" stays as written.
        const std::size_t close = value.compare(i, 2, "${") == 0 ? value.find('}', i + 2) : std::string::npos;
        if (close == std::string::npos) {
            out += value[i++];
            continue;
        }
        const ByteText name = text.Substr(i + 2, close - i - 2);
        const auto it = values.find(name);
        // Values from Define take precedence over the process environment.
        const auto env = it == values.end() ? environment.find(name.Bytes()) : environment.end();
        if (it != values.end()) out += it->second.Bytes();
        else if (env != environment.end()) out += env->second;
        else out += value.substr(i, close + 1 - i);
        // The substituted value is not scanned again, so a value containing ${B} is not expanded
        // further.
        i = close + 1;
    }
    return ByteText::FromBytes(out);
}

bool ApacheConfTree::IsDefined(const ByteText& name) const {
    return std::find(defines.begin(), defines.end(), name) != defines.end();
}

std::string ApacheModuleName(std::string_view named) {
    // A name ending in ".c" is a source file name: mod_ssl.c becomes ssl_module and foo.c becomes
    // foo_module; any other name is kept unchanged.
    if (named.size() > 2 && named.substr(named.size() - 2) == ".c") {
        std::string_view stem = named.substr(0, named.size() - 2);
        if (stem.substr(0, 4) == "mod_") stem.remove_prefix(4);
        return std::string(stem) + "_module";
    }
    return std::string(named);
}

ApacheConfTree LoadApacheConfTree(const std::wstring& root, const std::wstring& mainFile,
                                  std::vector<std::string> builtInModules,
                                  std::map<std::string, std::string> environment) {
    ApacheConfTree tree;
    tree.builtIn = std::move(builtInModules);
    tree.environment = std::move(environment);
    // The main file is loaded first into an empty tree, so it lands at files[0].
    Walker(tree, root).Load(ApacheConfPath(root, mainFile), false, L"", 0);
    return tree;
}

ApacheConfTree ReloadApacheConfTree(const ApacheConfTree& edited, const std::wstring& root,
                                    const std::wstring& mainFile) {
    ApacheConfTree tree;
    tree.builtIn = edited.builtIn;
    tree.environment = edited.environment;
    // Planned links carry over, so their targets are read again; files the edited tree holds take
    // its text instead.
    tree.plannedLinks = edited.plannedLinks;
    Walker(tree, root, &edited).Load(ApacheConfPath(root, mainFile), false, L"", 0);
    return tree;
}

void RescanApacheConfFile(ApacheConfFile& file, const ApacheConfTree& tree) {
    file.scan = ScanApacheConf(file.text);
    // Every flag starts true and is overwritten in text order below, parents before children.
    file.active.assign(file.scan.directives.size(), true);
    for (std::size_t i = 0; i < file.scan.directives.size(); ++i) {
        const ApacheDirective& d = file.scan.directives[i];
        bool active = d.parent < 0 || file.active[static_cast<std::size_t>(d.parent)];
        // Unlike in Walk, sections here are judged against the tree's final defines and modules,
        // not those in force at this file's place in the order.
        if (d.kind == ApacheDirective::Kind::Close && d.match >= 0) {
            active = file.active[static_cast<std::size_t>(d.match)];
        } else if (d.kind == ApacheDirective::Kind::Open) {
            active = active && SectionHolds(file.text, d, tree);
        }
        file.active[i] = active;
    }
}
