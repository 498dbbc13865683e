/*
 * Splits nginx configuration bytes into words, quoted strings, statements and blocks, as nginx
 * does, giving a flat list of directives with byte offsets into the text. A private Scanner walks
 * the text once. Words gather in pending_ until ";" or "{" ends a statement, and open_ is a stack
 * of the blocks still open, which "}" pops. Each directive records its parent, depth and
 * lastDescendant, so a block's descendants are the run of directives right after it. Malformed
 * text still yields directives, with the first fault and its offset kept. The free functions read
 * values, raw arguments, directive text, indentation and line numbers from that result.
 */
#include "deploy/nginx/NginxConfScanner.h"

#include <algorithm>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    NginxConf Run() {
        const std::size_t n = text_.size();
        std::size_t pos = 0;
        while (pos < n) {
            char c = text_[pos];
            if (IsBlank(c)) {
                ++pos;
            } else if (c == '#') {
                std::size_t eol = text_.find('\n', pos);
                // A comment runs to the end of its line; with no newline after it, it ends the
                // text.
                pos = eol == std::string_view::npos ? n : eol + 1;
            } else if (c == ';') {
                EndStatement(pos + 1, false);
                ++pos;
            } else if (c == '{') {
                // For a block, end and bodyBegin both sit just past "{" until CloseBlock moves end
                // past the matching "}".
                EndStatement(pos + 1, true);
                ++pos;
            } else if (c == '}') {
                // A statement cut short by "}" is kept, but the text is not
                // something nginx would accept.
                if (!pending_.empty()) {
                    Fault(pending_.front().begin, L"a directive not ended by \";\"");
                    // The cut statement ends before the brace, so the brace still closes the
                    // enclosing block.
                    EndStatement(pos, false);
                }
                CloseBlock(pos);
                ++pos;
            } else if (c == '"' || c == '\'') {
                // A quote is read as a string only at the start of a token; inside a word,
                // ReadWord keeps it as an ordinary character.
                pos = ReadQuoted(pos);
            } else {
                pos = ReadWord(pos);
            }
        }
        if (!pending_.empty()) {
            Fault(pending_.front().begin, L"a directive not ended by \";\"");
            EndStatement(n, false);
        }
        if (!open_.empty()) {
            // The outermost block that is still open is the one named.
            Fault(conf_.directives[static_cast<std::size_t>(open_.front())].name.begin,
                  L"a block that is never closed");
        }
        // Blocks left open run to the end of the text and take every later directive as a
        // descendant; their closeBrace is never set.
        while (!open_.empty()) {
            NginxDirective& d = conf_.directives[static_cast<std::size_t>(open_.back())];
            d.end = n;
            d.lastDescendant = conf_.directives.size() - 1;
            open_.pop_back();
        }
        return std::move(conf_);
    }

private:
    // The first fault is the one reported: later ones may only follow from it.
    void Fault(std::size_t pos, const wchar_t* what) {
        if (!conf_.balanced) return;
        conf_.balanced = false;
        conf_.faultAt = pos;
        conf_.fault = what;
    }

    std::size_t ReadQuoted(std::size_t pos) {
        const char quote = text_[pos];
        std::size_t i = pos + 1;
        while (i < text_.size() && text_[i] != quote) {
            // A backslash skips the next character, so an escaped quote does not end the string;
            // stepping past the end counts as unclosed.
            i += (text_[i] == '\\') ? 2 : 1;
        }
        if (i >= text_.size()) {
            Fault(pos, L"a quoted string that is never closed");
            pending_.push_back({pos, text_.size(), true});
            return text_.size();
        }
        pending_.push_back({pos, i + 1, true});
        // nginx wants a quoted string followed by a blank, ";" or "{" (or ")").
        if (i + 1 < text_.size()) {
            const char next = text_[i + 1];
            // For example, "a"b faults at b.
            if (!IsBlank(next) && next != ';' && next != '{' && next != ')')
                Fault(i + 1, L"a quoted string followed by more of the word");
        }
        return i + 1;
    }

    // A word ends, as nginx reads it, at a blank, ";" or "{" that is not
    // escaped; a "{" right after "$" is part of a variable name ("${name}"),
    // and a "}" inside a word is a character like any other.
    std::size_t ReadWord(std::size_t pos) {
        std::size_t i = pos;
        bool variable = false;
        while (i < text_.size()) {
            const char c = text_[i];
            if (c == '{' && variable) {
                ++i;
                continue;
            }
            variable = false;
            if (c == '\\') {
                // An escaped blank or ";" stays in the word, so a\;b is one word; a backslash at
                // the very end advances by one only.
                i += i + 1 < text_.size() ? 2 : 1;
                continue;
            }
            if (c == '$') {
                variable = true;
                ++i;
                continue;
            }
            if (IsBlank(c) || c == ';' || c == '{') break;
            ++i;
        }
        pending_.push_back({pos, i, false});
        return i;
    }

    void EndStatement(std::size_t end, bool opensBlock) {
        if (pending_.empty()) {
            // A lone ";" makes no directive.
            if (!opensBlock) return;  // an empty statement
            Fault(end - 1, L"\"{\" without a directive name");
            // An empty name at the brace keeps the block on the stack, so its "}" still matches.
            pending_.push_back({end - 1, end - 1, false});
        }
        NginxDirective d;
        d.name = pending_.front();
        d.firstArg = conf_.args.size();
        d.argCount = pending_.size() - 1;
        // Arguments of all directives share conf_.args; each directive reaches its own through
        // firstArg and argCount.
        conf_.args.insert(conf_.args.end(), pending_.begin() + 1, pending_.end());
        pending_.clear();
        d.parent = open_.empty() ? -1 : open_.back();
        d.depth = static_cast<int>(open_.size());
        d.isBlock = opensBlock;
        d.end = end;
        d.bodyBegin = opensBlock ? end : 0;
        // Starts at the directive's own index; CloseBlock widens it for a block.
        d.lastDescendant = conf_.directives.size();
        conf_.directives.push_back(d);
        // Only blocks are pushed, so a directive's parent is always its nearest enclosing block.
        if (opensBlock) open_.push_back(static_cast<int>(conf_.directives.size() - 1));
    }

    void CloseBlock(std::size_t bracePos) {
        if (open_.empty()) {
            // A stray "}" is faulted and ignored: nothing is popped.
            Fault(bracePos, L"a \"}\" that closes no block");
            return;
        }
        NginxDirective& d = conf_.directives[static_cast<std::size_t>(open_.back())];
        d.closeBrace = bracePos;
        d.end = bracePos + 1;
        // Every directive added since the block opened lies inside it, so the last index so far
        // closes its range.
        d.lastDescendant = conf_.directives.size() - 1;
        open_.pop_back();
    }

    std::string_view text_;
    NginxConf conf_;
    std::vector<NginxToken> pending_;
    std::vector<int> open_;
};

}  // namespace

NginxConf ScanNginxConf(const ByteText& text) { return Scanner(text.Bytes()).Run(); }

ByteText NginxTokenValue(const ByteText& text, const NginxToken& token) {
    std::string_view raw = NginxTokenRaw(text, token);
    if (token.quoted && !raw.empty()) {
        raw.remove_prefix(1);
        // The closing quote is dropped only when it matches the opening one; an unclosed string
        // keeps its tail.
        if (!raw.empty() && raw.back() == text[token.begin]) raw.remove_suffix(1);
    }
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Only the escapes for quotes, backslash, t, r and n are decoded. Others keep the
        // backslash, so \d stays two characters, and a lone trailing backslash is copied as it is.
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            char next = raw[++i];
            switch (next) {
                case '"': case '\'': case '\\': out += next; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'n': out += '\n'; break;
                default: out += '\\'; out += next; break;
            }
        } else {
            out += raw[i];
        }
    }
    return ByteText::FromBytes(out);
}

bool NginxNameIs(const ByteText& text, const NginxDirective& d, std::string_view name) {
    const std::string_view raw = NginxTokenRaw(text, d.name);
    // A plain name without escapes is compared as raw bytes, without building its value.
    if (!d.name.quoted && raw.find('\\') == std::string_view::npos) return raw == name;
    // nginx reads a directive's name as any other word: "include" is include.
    return NginxTokenValue(text, d.name).Bytes() == name;
}

ByteText NginxArg(const ByteText& text, const NginxConf& conf, const NginxDirective& d, std::size_t i) {
    // An index past the arguments gives empty text.
    if (i >= d.argCount) return {};
    return NginxTokenValue(text, conf.args[d.firstArg + i]);
}

ByteText NginxRawArgs(const ByteText& text, const NginxConf& conf, const NginxDirective& d) {
    std::string out;
    for (std::size_t i = 0; i < d.argCount; ++i) {
        // Raw tokens are joined by single blanks, keeping their quotes and escapes but not the
        // original spacing.
        if (i) out += ' ';
        out += NginxTokenRaw(text, conf.args[d.firstArg + i]);
    }
    return ByteText::FromBytes(out);
}

ByteText NginxDirectiveText(const ByteText& text, const NginxDirective& d) {
    // Runs from the name through its ";" or "}", or up to where an unfinished statement was cut.
    return text.Substr(d.name.begin, d.end - d.name.begin);
}

std::size_t NginxIndentBegin(const ByteText& text, std::size_t nameBegin) {
    std::size_t i = nameBegin;
    while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
    // Gives the start of the indentation only when nothing but blanks precedes the name on its
    // line: "  listen" at a line start gives the first blank, while "a; listen" gives nameBegin.
    return (i == 0 || text[i - 1] == '\n') ? i : nameBegin;
}

std::size_t NginxLineOf(const ByteText& text, std::size_t pos) {
    const std::string& bytes = text.Bytes();
    pos = std::min(pos, bytes.size());
    return 1 + static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}
