#include "deploy/apache/ApacheConfScanner.h"

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\f' || c == L'\v'; }

wchar_t LowerAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool SameNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

// End of the logical line starting at `from`: physical lines whose last
// non-CR character is a backslash continue on the next one. Returns the
// position just after the final line feed (or the text's end); contentEnd
// receives the position of that line feed (or the end).
std::size_t LogicalLineEnd(std::wstring_view text, std::size_t from, std::size_t& contentEnd, int& lines) {
    std::size_t pos = from;
    lines = 1;
    while (true) {
        std::size_t lf = text.find(L'\n', pos);
        std::size_t stop = lf == std::wstring_view::npos ? text.size() : lf;
        std::size_t last = stop;
        while (last > pos && text[last - 1] == L'\r') --last;
        if (lf != std::wstring_view::npos && last > pos && text[last - 1] == L'\\') {
            pos = lf + 1;
            ++lines;
            continue;
        }
        contentEnd = stop;
        return lf == std::wstring_view::npos ? text.size() : lf + 1;
    }
}

// Splits [from, to) into tokens; a continuation backslash and its line end
// count as blanks.
void Tokenize(std::wstring_view text, std::size_t from, std::size_t to, std::vector<ApacheToken>& out) {
    std::size_t i = from;
    auto blankAt = [&](std::size_t k) {
        if (IsBlank(text[k]) || text[k] == L'\n') return true;
        if (text[k] != L'\\') return false;
        std::size_t j = k + 1;
        while (j < to && text[j] == L'\r') ++j;
        return j < to && text[j] == L'\n';
    };
    while (i < to) {
        while (i < to && blankAt(i)) ++i;
        if (i >= to) break;
        ApacheToken t;
        t.begin = i;
        if (text[i] == L'"' || text[i] == L'\'') {
            const wchar_t q = text[i++];
            t.quoted = true;
            while (i < to && text[i] != q) i += (text[i] == L'\\' && i + 1 < to) ? 2 : 1;
            if (i < to) ++i;
        } else {
            while (i < to && !blankAt(i)) ++i;
        }
        t.end = i;
        out.push_back(t);
    }
}

}  // namespace

ApacheConf ScanApacheConf(std::wstring_view text) {
    ApacheConf conf;
    std::vector<int> open;
    auto fail = [&](int line, std::wstring what) {
        if (!conf.balanced) return;
        conf.balanced = false;
        conf.errorLine = line;
        conf.error = std::move(what);
    };
    std::size_t pos = 0;
    int line = 1;
    while (pos < text.size()) {
        std::size_t contentEnd = 0;
        int lines = 1;
        const std::size_t next = LogicalLineEnd(text, pos, contentEnd, lines);
        std::size_t i = pos;
        while (i < contentEnd && IsBlank(text[i])) ++i;
        if (i < contentEnd && text[i] != L'#') {
            ApacheDirective d;
            d.lineBegin = pos;
            d.end = next;
            d.line = line;
            d.parent = open.empty() ? -1 : open.back();
            std::size_t argsTo = contentEnd;
            if (text[i] == L'<') {
                ++i;
                d.kind = ApacheDirective::Kind::Open;
                if (i < contentEnd && text[i] == L'/') {
                    d.kind = ApacheDirective::Kind::Close;
                    ++i;
                }
                std::size_t gt = contentEnd;
                while (gt > i && text[gt - 1] != L'>') --gt;
                if (gt == i) fail(line, L"a section line without \">\"");
                else argsTo = gt - 1;
            }
            d.nameBegin = i;
            while (i < argsTo && !IsBlank(text[i]) && text[i] != L'\\') ++i;
            d.nameEnd = i;
            Tokenize(text, i, argsTo, d.args);
            const int index = static_cast<int>(conf.directives.size());
            if (d.kind == ApacheDirective::Kind::Open) {
                open.push_back(index);
            } else if (d.kind == ApacheDirective::Kind::Close) {
                if (open.empty()) {
                    fail(line, L"</" + std::wstring(text.substr(d.nameBegin, d.nameEnd - d.nameBegin)) +
                                   L"> without an open section");
                } else {
                    ApacheDirective& o = conf.directives[static_cast<std::size_t>(open.back())];
                    if (!SameNoCase(text.substr(o.nameBegin, o.nameEnd - o.nameBegin),
                                    text.substr(d.nameBegin, d.nameEnd - d.nameBegin))) {
                        fail(line, L"</" + std::wstring(text.substr(d.nameBegin, d.nameEnd - d.nameBegin)) +
                                       L"> closes <" +
                                       std::wstring(text.substr(o.nameBegin, o.nameEnd - o.nameBegin)) + L">");
                    }
                    o.match = index;
                    d.match = open.back();
                    open.pop_back();
                    d.parent = open.empty() ? -1 : open.back();
                }
            }
            conf.directives.push_back(std::move(d));
        }
        line += lines;
        pos = next;
    }
    if (!open.empty()) {
        const ApacheDirective& o = conf.directives[static_cast<std::size_t>(open.back())];
        fail(o.line, L"<" + std::wstring(text.substr(o.nameBegin, o.nameEnd - o.nameBegin)) + L"> is never closed");
    }
    return conf;
}

std::wstring_view ApacheName(std::wstring_view text, const ApacheDirective& d) {
    return text.substr(d.nameBegin, d.nameEnd - d.nameBegin);
}

bool ApacheNameIs(std::wstring_view text, const ApacheDirective& d, std::wstring_view name) {
    return SameNoCase(ApacheName(text, d), name);
}

std::wstring ApacheArg(std::wstring_view text, const ApacheToken& token) {
    std::wstring_view raw = text.substr(token.begin, token.end - token.begin);
    if (!token.quoted || raw.empty()) return std::wstring(raw);
    const wchar_t q = raw.front();
    raw.remove_prefix(1);
    if (!raw.empty() && raw.back() == q) raw.remove_suffix(1);
    std::wstring out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == L'\\' && i + 1 < raw.size() && raw[i + 1] == q) ++i;
        out += raw[i];
    }
    return out;
}
