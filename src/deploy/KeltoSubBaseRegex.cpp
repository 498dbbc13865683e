#include "deploy/KeltoSubBaseRegex.h"

#include <cwctype>
#include <vector>

#include "common/ExceptionEx.h"

std::wregex MakeConfRegex(const std::wstring& pattern) {
    try {
        return std::wregex(pattern, kConfRegexSyntax);
    } catch (const std::regex_error& e) {
        ThrowEx(L"invalid pattern \"%s\": %s", pattern, e.what());
    }
}

void EnsurePatternSafeText(std::wstring_view text) {
    std::size_t line = 0;
    std::size_t blank = 0;
    for (wchar_t c : text) {
        line = (c == L'\n') ? 0 : line + 1;
        blank = std::iswspace(static_cast<wint_t>(c)) ? blank + 1 : 0;
        if (line > kMaxPatternLine || blank > kMaxPatternLine) {
            ThrowEx(L"configuration text has a line or blank run longer than %u characters; "
                    L"it cannot be searched",
                    static_cast<unsigned>(kMaxPatternLine));
        }
    }
}

bool ConfRegexSearchFrom(const std::wstring& text, std::size_t from, const std::wregex& re,
                         std::wsmatch& match) {
    if (from > text.size()) return false;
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

std::vector<Span> AllMatches(const std::wstring& text, const std::wregex& re, bool firstOnly) {
    std::vector<Span> spans;
    for (std::wsregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        spans.push_back({static_cast<std::size_t>(it->position(0)),
                         static_cast<std::size_t>(it->length(0))});
        if (firstOnly) break;
    }
    return spans;
}

// A match may begin with blank lines ("^\s*" crosses line feeds); they belong
// to the text around the directive, not to the directive.
std::size_t KeptPrefix(const std::wstring& text, const Span& s) {
    std::size_t keep = 0;
    for (std::size_t i = 0; i < s.len; ++i) {
        wchar_t c = text[s.pos + i];
        if (c == L'\n') keep = i + 1;
        else if (!std::iswspace(static_cast<wint_t>(c))) break;
    }
    return keep;
}

}  // namespace

void ReplaceOrInsertLineText(std::wstring& text, bool firstOnly, const std::wstring& anchorPattern,
                             const std::wstring& existingPattern, const std::wstring& lineText) {
    EnsurePatternSafeText(text);
    const std::wregex existing = MakeConfRegex(existingPattern);
    const std::wregex anchor = MakeConfRegex(anchorPattern);

    std::vector<Span> found = AllMatches(text, existing, firstOnly);
    if (!found.empty()) {
        std::wstring out;
        out.reserve(text.size() + found.size() * lineText.size());
        std::size_t done = 0;
        for (const Span& s : found) {
            std::size_t keep = KeptPrefix(text, s);
            out.append(text, done, s.pos + keep - done);
            out += lineText;
            done = s.pos + s.len;
        }
        out.append(text, done, std::wstring::npos);
        text.swap(out);
        return;
    }

    std::vector<Span> anchors = AllMatches(text, anchor, false);
    if (!anchors.empty()) {
        const Span& last = anchors.back();
        text.insert(last.pos + last.len, L"\n" + lineText);
        return;
    }
    std::wstring head = lineText;
    if (head.empty() || head.back() != L'\n') head += L'\n';
    text.insert(0, head);
}
