/*
 * Turns the bytes of one httpd configuration file into a flat list of directives, each with byte
 * offsets, its section nesting and its matching open or close. ScanApacheConf walks logical lines,
 * which LogicalLineEnd joins from continued physical lines. It skips blank and comment lines,
 * reads each name and splits the rest with Tokenize, while a stack of open section indexes sets
 * parent and match. Only the first nesting error is kept, and scanning goes on past it.
 * ApacheName, ApacheNameIs and ApacheArg read back from the same text by those offsets, so they
 * need the ByteText that was scanned.
 */
#include "deploy/apache/ApacheConfScanner.h"

namespace {

// Line feed is not blank here, because it ends a physical line and the line logic handles it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Only ASCII letters change case; every other byte, including those of UTF-8 sequences, compares
// exactly.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNoCase(std::string_view a, std::string_view b) {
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
std::size_t LogicalLineEnd(std::string_view text, std::size_t from, std::size_t& contentEnd, int& lines) {
    std::size_t pos = from;
    lines = 1;
    while (true) {
        std::size_t lf = text.find('\n', pos);
        std::size_t stop = lf == std::string_view::npos ? text.size() : lf;
        std::size_t last = stop;
        while (last > pos && text[last - 1] == '\r') --last;
        // A backslash continues the line only when a line feed follows, so the last line of the
        // text never continues. For example, "Foo a \" followed by the line "b" forms one logical
        // line with lines = 2.
        if (lf != std::string_view::npos && last > pos && text[last - 1] == '\\') {
            pos = lf + 1;
            ++lines;
            continue;
        }
        // For a continued line, contentEnd covers every physical line. The backslashes and line
        // feeds stay in the range, and Tokenize treats them as blanks.
        contentEnd = stop;
        return lf == std::string_view::npos ? text.size() : lf + 1;
    }
}

// Splits [from, to) into tokens; a continuation backslash and its line end
// count as blanks.
void Tokenize(std::string_view text, std::size_t from, std::size_t to, std::vector<ApacheToken>& out) {
    std::size_t i = from;
    // A backslash counts as blank only when carriage returns and then a line feed follow it;
    // anywhere else it is part of the token.
    auto blankAt = [&](std::size_t k) {
        if (IsBlank(text[k]) || text[k] == '\n') return true;
        if (text[k] != '\\') return false;
        std::size_t j = k + 1;
        while (j < to && text[j] == '\r') ++j;
        return j < to && text[j] == '\n';
    };
    while (i < to) {
        while (i < to && blankAt(i)) ++i;
        if (i >= to) break;
        ApacheToken t;
        t.begin = i;
        if (text[i] == '"' || text[i] == '\'') {
            const char q = text[i++];
            t.quoted = true;
            while (i < to && text[i] != q) i += (text[i] == '\\' && i + 1 < to) ? 2 : 1;
            // The closing quote stays inside the token's range, where ApacheArg strips it.
            if (i < to) ++i;
        } else {
            while (i < to && !blankAt(i)) ++i;
        }
        t.end = i;
        out.push_back(t);
    }
}

// A section name as the message shows it.
std::wstring RealOf(std::string_view bytes) { return ByteText::FromBytes(bytes).ToReal(); }

}  // namespace

ApacheConf ScanApacheConf(const ByteText& bytes) {
    const std::string_view text = bytes.Bytes();
    ApacheConf conf;
    std::vector<int> open;
    auto fail = [&](int line, std::wstring what) {
        // Only the first error is kept; later ones are ignored, but directives, parents and
        // matches are still filled.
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
        // A line that is blank or starts with "#" after blanks yields no directive, but its lines
        // are still counted.
        if (i < contentEnd && text[i] != '#') {
            ApacheDirective d;
            d.lineBegin = pos;
            d.end = next;
            d.line = line;
            d.parent = open.empty() ? -1 : open.back();
            std::size_t argsTo = contentEnd;
            if (text[i] == '<') {
                ++i;
                d.kind = ApacheDirective::Kind::Open;
                if (i < contentEnd && text[i] == '/') {
                    d.kind = ApacheDirective::Kind::Close;
                    ++i;
                }
                // The section ends at the last ">" on the logical line, and anything after it is
                // ignored. For example, "<Directory /var>" gives arguments over "/var".
                std::size_t gt = contentEnd;
                while (gt > i && text[gt - 1] != '>') --gt;
                if (gt == i) fail(line, L"a section line without \">\"");
                else argsTo = gt - 1;
            }
            d.nameBegin = i;
            while (i < argsTo && !IsBlank(text[i]) && text[i] != '\\') ++i;
            d.nameEnd = i;
            Tokenize(text, i, argsTo, d.args);
            const int index = static_cast<int>(conf.directives.size());
            if (d.kind == ApacheDirective::Kind::Open) {
                open.push_back(index);
            } else if (d.kind == ApacheDirective::Kind::Close) {
                // A close with no open section is reported and keeps match -1.
                if (open.empty()) {
                    fail(line, L"</" + RealOf(text.substr(d.nameBegin, d.nameEnd - d.nameBegin)) +
                                   L"> without an open section");
                } else {
                    ApacheDirective& o = conf.directives[static_cast<std::size_t>(open.back())];
                    // Names compare ignoring case. A mismatched close still pairs with the
                    // innermost open, so one bad name does not shift every later pair.
                    if (!SameNoCase(text.substr(o.nameBegin, o.nameEnd - o.nameBegin),
                                    text.substr(d.nameBegin, d.nameEnd - d.nameBegin))) {
                        fail(line, L"</" + RealOf(text.substr(d.nameBegin, d.nameEnd - d.nameBegin)) +
                                       L"> closes <" + RealOf(text.substr(o.nameBegin, o.nameEnd - o.nameBegin)) + L">");
                    }
                    o.match = index;
                    d.match = open.back();
                    open.pop_back();
                    // A close's parent is the section around the pair, the same as its open's.
                    d.parent = open.empty() ? -1 : open.back();
                }
            }
            conf.directives.push_back(std::move(d));
        }
        // line advances by physical lines, so numbers match the file even across continuations.
        line += lines;
        pos = next;
    }
    // Only the innermost unclosed section is reported, at its opening line, and only if no earlier
    // error was kept.
    if (!open.empty()) {
        const ApacheDirective& o = conf.directives[static_cast<std::size_t>(open.back())];
        fail(o.line, L"<" + RealOf(text.substr(o.nameBegin, o.nameEnd - o.nameBegin)) + L"> is never closed");
    }
    return conf;
}

std::string_view ApacheName(const ByteText& text, const ApacheDirective& d) {
    return std::string_view(text.Bytes()).substr(d.nameBegin, d.nameEnd - d.nameBegin);
}

bool ApacheNameIs(const ByteText& text, const ApacheDirective& d, std::string_view name) {
    return SameNoCase(ApacheName(text, d), name);
}

ByteText ApacheArg(const ByteText& text, const ApacheToken& token) {
    std::string_view raw = std::string_view(text.Bytes()).substr(token.begin, token.end - token.begin);
    char q = 0;
    if (token.quoted && !raw.empty()) {
        q = raw.front();
        raw.remove_prefix(1);
        // An unclosed quoted token keeps everything after its opening quote.
        if (!raw.empty() && raw.back() == q) raw.remove_suffix(1);
    }
    // As httpd copies a word: "\\" is one backslash, and inside quotes "\"
    // before the quote is the quote.
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // For example, the word a\\b reads a\b, and "x\"y" inside double quotes reads x"y; any
        // other backslash stays as written.
        if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '\\' || (q && raw[i + 1] == q))) ++i;
        out += raw[i];
    }
    return ByteText::FromBytes(out);
}
