/*
 * Compiles configuration patterns, guards a text before a whole-text search, and sets one
 * directive line in a configuration text. ReplaceOrInsertLineText ties the other functions
 * together: it checks the text, compiles both patterns, and collects match spans. It then rebuilds
 * the text around those spans, or else inserts after the last anchor match. ConfRegexSearchFrom
 * stands apart and resumes a search partway into a text.
 */
#include "deploy/KeltoSubBaseRegex.h"

#include <vector>

#include "common/ExceptionEx.h"

namespace {

// White space as the C library's classification has it.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::regex MakeConfRegex(const std::string& pattern) {
    try {
        return std::regex(pattern, kConfRegexSyntax);
    } catch (const std::regex_error& e) {
        ThrowEx(L"invalid pattern \"%s\": %s", pattern, e.what());
    }
}

void EnsurePatternSafeText(std::string_view text) {
    std::size_t line = 0;
    std::size_t blank = 0;
    for (char c : text) {
        // Both counters count bytes. A line feed resets the line count, but IsSpace takes line
        // feeds too, so a run of blank lines keeps the blank count growing. Example: 8193 bytes
        // with no line feed throw on the last of them.
        line = (c == '\n') ? 0 : line + 1;
        blank = IsSpace(c) ? blank + 1 : 0;
        if (line > kMaxPatternLine || blank > kMaxPatternLine) {
            ThrowEx(L"configuration text has a line or blank run longer than %u characters; "
                    L"it cannot be searched",
                    static_cast<unsigned>(kMaxPatternLine));
        }
    }
}

bool ConfRegexSearchFrom(const std::string& text, std::size_t from, const std::regex& re, std::smatch& match) {
    if (from > text.size()) return false;
    // match_prev_avail lets the matcher read text[from - 1], so "^" and "\b" see the real byte
    // before `from`. At 0 there is no such byte. The positions in match count from `from`, not
    // from the start of text.
    auto flags = from > 0 ? std::regex_constants::match_prev_avail
                          : std::regex_constants::match_default;
    return std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(from), text.cend(), match,
                             re, flags);
}

namespace {

struct Span {
    std::size_t pos;
    std::size_t len;
};

std::vector<Span> AllMatches(const std::string& text, const std::regex& re, bool firstOnly) {
    std::vector<Span> spans;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        spans.push_back({static_cast<std::size_t>(it->position(0)),
                         static_cast<std::size_t>(it->length(0))});
        if (firstOnly) break;
    }
    return spans;
}

// A match may begin with blank lines ("^\s*" crosses line feeds); they belong
// to the text around the directive, not to the directive.
std::size_t KeptPrefix(const std::string& text, const Span& s) {
    std::size_t keep = 0;
    // Example: a match "\n\n  Listen 80" gives keep 2. Both line feeds stay in the output, and the
    // two spaces before the directive are replaced along with it.
    for (std::size_t i = 0; i < s.len; ++i) {
        char c = text[s.pos + i];
        if (c == '\n') keep = i + 1;
        else if (!IsSpace(c)) break;
    }
    return keep;
}

}  // namespace

void ReplaceOrInsertLineText(ByteText& conf, bool firstOnly, const std::string& anchorPattern,
                             const std::string& existingPattern, const ByteText& line) {
    const std::string& text = conf.Bytes();
    const std::string& lineText = line.Bytes();
    EnsurePatternSafeText(text);
    const std::regex existing = MakeConfRegex(existingPattern);
    // Both patterns are compiled before any search, so an invalid anchor pattern throws even when
    // existingPattern matches.
    const std::regex anchor = MakeConfRegex(anchorPattern);

    std::vector<Span> found = AllMatches(text, existing, firstOnly);
    if (!found.empty()) {
        std::string out;
        out.reserve(text.size() + found.size() * lineText.size());
        std::size_t done = 0;
        for (const Span& s : found) {
            std::size_t keep = KeptPrefix(text, s);
            out.append(text, done, s.pos + keep - done);
            out += lineText;
            done = s.pos + s.len;
        }
        out.append(text, done, std::string::npos);
        // text refers into conf, so the result is built apart in out and handed to conf only after
        // the last read of text.
        conf = ByteText::FromBytes(out);
        return;
    }

    std::vector<Span> anchors = AllMatches(text, anchor, false);
    if (!anchors.empty()) {
        const Span& last = anchors.back();
        // The new line begins right after the end of the last anchor match, behind a line feed of
        // its own.
        conf.Insert(last.pos + last.len, ByteText::FromBytes("\n") + line);
        return;
    }
    std::string head = lineText;
    // At the start of the text the line needs its own trailing line feed, or it would run into the
    // first existing line.
    if (head.empty() || head.back() != '\n') head += '\n';
    conf.Insert(0, ByteText::FromBytes(head));
}
