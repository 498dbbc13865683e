/*
 * Rebuilds what nginx reads in place of include directives, using the targets the tree reader
 * recorded for each file instead of matching globs again. Expander copies the text up to each
 * include, drops the include and splices in the recorded files, expanding each one in turn.
 * NginxIncludesOfBlock splices the includes standing directly in a server block the same way and
 * scans the result, so callers can test or inline its top-level directives. Nesting and size
 * bounds cap the output.
 */
#include "deploy/nginx/NginxIncludes.h"

#include <algorithm>

#include "common/RunLog.h"

namespace {

// An include loop, or a snippet included many times over at each level,
// must not grow the text without end.
constexpr int kMaxNesting = 32;
constexpr std::size_t kMaxExpandedBytes = 16u << 20;

// A pattern included more than once in a file has a single recorded target, and every include of
// it finds that one here.
const NginxIncludeTarget* TargetOf(const NginxConfFile& f, const ByteText& pattern) {
    for (const NginxIncludeTarget& t : f.includes) {
        if (t.pattern == pattern) return &t;
    }
    return nullptr;
}

bool IsInclude(const ByteText& text, const NginxDirective& d) {
    return !d.isBlock && d.argCount == 1 && NginxNameIs(text, d, "include");
}

class Expander {
public:
    explicit Expander(const std::vector<NginxConfFile>& files) : files_(files) {}

    void Expand(std::size_t file, const ByteText& text, int nesting, std::string& out) {
        const NginxConf conf = ScanNginxConf(text);
        std::size_t done = 0;
        for (const NginxDirective& d : conf.directives) {
            if (!IsInclude(text, d)) continue;
            out.append(text.Bytes(), done, d.name.begin - done);
            // The include itself, up to its ";", is dropped. An include with no recorded target
            // leaves nothing in its place.
            done = d.end;
            const NginxIncludeTarget* target = TargetOf(files_[file], NginxArg(text, conf, d, 0));
            if (!target) continue;
            AppendFiles(*target, nesting, out);
        }
        out.append(text.Bytes(), done, std::string::npos);
    }

    void AppendFiles(const NginxIncludeTarget& target, int nesting, std::string& out) {
        for (std::size_t f : target.files) {
            // The warning is logged once per Expander, but a later file that still fits under both
            // bounds is appended.
            if (nesting >= kMaxNesting || out.size() + files_[f].text.Bytes().size() > kMaxExpandedBytes) {
                if (!cut_) LogWarnW(L"nginx configuration: the includes of %s nest too deep to be read", files_[f].path);
                cut_ = true;
                continue;
            }
            // Each file is read on its own: a last line without its line
            // end must not run into what follows.
            out += '\n';
            Expand(f, files_[f].text, nesting + 1, out);
            out += '\n';
        }
    }

private:
    const std::vector<NginxConfFile>& files_;
    bool cut_ = false;
};

}  // namespace

ByteText ExpandNginxIncludes(const std::vector<NginxConfFile>& files, std::size_t file, const ByteText& text) {
    std::string out;
    Expander(files).Expand(file, text, 0, out);
    return ByteText::FromBytes(out);
}

bool NginxBlockInclude::Holds(std::string_view name) const {
    return std::any_of(conf.directives.begin(), conf.directives.end(),
                       [&](const NginxDirective& d) { return d.depth == 0 && NginxNameIs(expanded, d, name); });
}

ByteText NginxBlockInclude::Inlined(const ByteText& block) const {
    // On lines of their own where the include had its line, else on its line.
    const bool ownLine = begin != nameBegin || begin == 0 || block[begin - 1] == '\n';
    const std::string indent = block.Bytes().substr(begin, nameBegin - begin);
    std::string out;
    for (const NginxDirective& d : conf.directives) {
        if (d.depth != 0) continue;
        out += out.empty() ? indent : ownLine ? "\n" + indent : " ";
        out += NginxDirectiveText(expanded, d).Bytes();
    }
    return ByteText::FromBytes(out);
}

std::vector<NginxBlockInclude> NginxIncludesOfBlock(const std::vector<NginxConfFile>& files, std::size_t file,
                                                    const ByteText& block) {
    std::vector<NginxBlockInclude> out;
    const NginxConf conf = ScanNginxConf(block);
    // The block text must start with a block directive, which is then index 0, and only its direct
    // children (parent 0) are looked at.
    if (conf.directives.empty() || !conf.directives[0].isBlock) return out;
    for (const NginxDirective& d : conf.directives) {
        if (d.parent != 0 || !IsInclude(block, d)) continue;
        NginxBlockInclude inc;
        inc.begin = NginxIndentBegin(block, d.name.begin);
        inc.nameBegin = d.name.begin;
        inc.end = d.end;
        // Without a target, expanded stays empty and its scan has no directives, so Holds is false
        // and Inlined gives an empty text.
        if (const NginxIncludeTarget* target = TargetOf(files[file], NginxArg(block, conf, d, 0))) {
            inc.files = target->files;
            std::string text;
            Expander(files).AppendFiles(*target, 0, text);
            inc.expanded = ByteText::FromBytes(text);
        }
        inc.conf = ScanNginxConf(inc.expanded);
        out.push_back(std::move(inc));
    }
    return out;
}
