#include "deploy/nginx/NginxConfTree.h"

#include <glob.h>

#include <map>
#include <optional>
#include <set>

#include "common/FileIo.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/nginx/NginxConfScanner.h"
#include "deploy/nginx/NginxSiteBlocks.h"

namespace {

// Bounds against an include loop or a glob over a huge folder.
constexpr std::size_t kMaxFiles = 4096;
constexpr int kMaxNesting = 32;

// Where the sites of an included file sit, from where its include stands.
int IncludedSiteDepth(const ByteText& text, const NginxConf& conf, const NginxDirective& include, int siteDepth) {
    if (siteDepth == 0) return include.depth == 0 ? 0 : -1;
    if (siteDepth != 1) return -1;
    if (include.parent < 0) return 1;  // main context: its own http block counts
    const NginxDirective& parent = conf.directives[static_cast<std::size_t>(include.parent)];
    return parent.depth == 0 && NginxNameIs(text, parent, "http") ? 0 : -1;
}

struct Reader {
    std::string confDir;
    std::vector<NginxConfFile> files;
    std::map<std::string, std::size_t> indexOf;

    // The file's index in the tree, when it is there (read now or before).
    std::optional<std::size_t> Read(const std::string& path, int siteDepth, int nesting) {
        if (auto it = indexOf.find(path); it != indexOf.end()) return it->second;
        if (nesting > kMaxNesting || files.size() >= kMaxFiles) return std::nullopt;
        NginxConfFile f;
        f.path = Utf8ToWideLenient(path);
        if (!ReadTextFile(path, f.asRead)) {
            LogWarn("nginx configuration: cannot read %s", path);
            return std::nullopt;
        }
        f.text = f.asRead;
        f.siteDepth = siteDepth;
        const std::size_t index = files.size();
        indexOf.emplace(path, index);
        files.push_back(f);
        const NginxConf conf = ScanNginxConf(f.asRead);
        std::vector<NginxIncludeTarget> includes;
        std::set<std::string> patterns;
        for (const NginxDirective& d : conf.directives) {
            if (d.isBlock || d.argCount != 1 || !NginxNameIs(f.asRead, d, "include")) continue;
            NginxIncludeTarget target{NginxArg(f.asRead, conf, d, 0), {}};
            std::string pattern = target.pattern.Bytes();
            // One entry a pattern: every server of a large file may include
            // the same snippet, and its files were read the first time.
            if (pattern.empty() || !patterns.insert(pattern).second) continue;
            if (pattern.front() != '/') pattern = confDir + pattern;
            const int depth = IncludedSiteDepth(f.asRead, conf, d, siteDepth);
            for (const std::string& file : NginxIncludeFiles(pattern)) {
                if (const std::optional<std::size_t> at = Read(file, depth, nesting + 1)) target.files.push_back(*at);
            }
            includes.push_back(std::move(target));
        }
        files[index].includes = std::move(includes);
        return index;
    }
};

}  // namespace

std::vector<std::string> NginxIncludeFiles(const std::string& pattern) {
    std::vector<std::string> files;
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    return files;
}

std::vector<NginxConfFile> ReadNginxConfTree(const std::wstring& mainPath, const std::wstring& confDir) {
    Reader r;
    r.confDir = WideToUtf8(confDir);
    r.Read(WideToUtf8(mainPath), 1, 0);
    return r.files;
}
