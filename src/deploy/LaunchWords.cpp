#include "deploy/LaunchWords.h"

namespace {

// isspace() in the C locale, as the JVM's parsers call it.
bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<std::vector<std::string>> JvmOptionWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && IsCSpace(text[at])) ++at;
        if (at >= text.size()) break;
        std::string word;
        while (at < text.size() && !IsCSpace(text[at])) {
            const char c = text[at++];
            if (c != '\'' && c != '"') {
                word += c;
                continue;
            }
            const std::size_t close = text.find(c, at);
            if (close == std::string_view::npos) return std::nullopt;  // the JVM refuses to start
            word.append(text.substr(at, close - at));
            at = close + 1;
        }
        words.push_back(std::move(word));
    }
    return words;
}

std::vector<std::string> JvmArgFileWords(std::string_view t) {
    enum class State { FindNext, SkipLeadSpace, InToken, InQuote, InEscape, InComment };
    std::vector<std::string> words;
    State state = State::FindNext;
    std::string parts;  // pieces of the word before its last quote or escape
    std::size_t anchor = 0;
    char quote = 0;
    auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; };
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (state == State::FindNext || state == State::SkipLeadSpace) {
            while (blank(c)) {
                if (++i >= t.size()) return words;
                c = t[i];
            }
            state = state == State::FindNext ? State::InToken : State::InQuote;
            anchor = i;
        } else if (state == State::InEscape) {
            if (c == '\n' || c == '\r') {
                state = State::SkipLeadSpace;  // a line end continues the word
            } else {
                parts += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c == 'f' ? '\f' : c;
                state = State::InQuote;
            }
            anchor = i + 1;
            continue;
        } else if (state == State::InComment) {
            while (c != '\n' && c != '\r') {
                if (++i >= t.size()) return words;
                c = t[i];
            }
            anchor = i + 1;
            state = State::FindNext;
            continue;
        }
        switch (c) {
        case ' ':
        case '\t':
        case '\f':
            if (state == State::InQuote) continue;
            [[fallthrough]];
        case '\n':
        case '\r':
            words.push_back(parts + std::string(t.substr(anchor, i - anchor)));
            parts.clear();
            state = State::FindNext;
            break;
        case '#':
            if (state == State::InQuote) continue;
            state = State::InComment;
            anchor = i + 1;
            break;
        case '\\':
            if (state != State::InQuote) continue;
            parts.append(t.substr(anchor, i - anchor));
            state = State::InEscape;
            anchor = i + 1;
            break;
        case '\'':
        case '"':
            if (state == State::InQuote && quote != c) continue;
            parts.append(t.substr(anchor, i - anchor));
            anchor = i + 1;
            if (state == State::InToken) {
                quote = c;
                state = State::InQuote;
            } else {
                state = State::InToken;
            }
            break;
        default:
            break;
        }
    }
    if (state == State::InToken || state == State::InQuote) {
        parts.append(t.substr(std::min(anchor, t.size())));
        if (!parts.empty()) words.push_back(std::move(parts));
    }
    return words;
}

std::vector<std::string> JvmFlagsFileWords(std::string_view t) {
    // The JVM reads into a buffer of 1024 bytes and stops where a flag fills it.
    constexpr std::size_t kMaxFlag = 1023;
    std::vector<std::string> words;
    std::string word;
    bool inSpace = true, inComment = false, inQuote = false;
    char quote = 0;
    for (const char c : t) {
        if (word.size() >= kMaxFlag) break;
        if (inSpace) {
            if (inComment) {
                if (c == '\n') inComment = false;
            } else if (c == '#') {
                inComment = true;
            } else if (!IsCSpace(c)) {
                inSpace = false;
                word += c;
            }
        } else if (c == '\n' || (!inQuote && IsCSpace(c))) {
            words.push_back(std::move(word));
            word.clear();
            inSpace = true;
            inQuote = false;
        } else if (!inQuote && (c == '\'' || c == '"')) {
            inQuote = true;
            quote = c;
        } else if (inQuote && c == quote) {
            inQuote = false;
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::optional<std::vector<std::vector<std::string>>> NginxParamDirectives(std::string_view t) {
    std::vector<std::vector<std::string>> directives;
    std::vector<std::string> args;
    bool lastSpace = true, comment = false, escaped = false, sQuoted = false, dQuoted = false, needSpace = false,
         variable = false;
    std::size_t start = 0;
    // A word as nginx copies it: \" \' \\ \t \r \n unescaped, other escapes kept.
    auto word = [&](std::size_t end) {
        std::string w;
        for (std::size_t i = start; i < end; ++i) {
            if (t[i] == '\\' && i + 1 < end) {
                const char n = t[i + 1];
                if (n == '"' || n == '\'' || n == '\\') {
                    ++i;
                } else if (n == 't' || n == 'r' || n == 'n') {
                    w += n == 't' ? '\t' : n == 'r' ? '\r' : '\n';
                    ++i;
                    continue;
                }
            }
            w += t[i];
        }
        args.push_back(std::move(w));
    };
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '\n') comment = false;
        if (comment) continue;
        if (escaped) {
            escaped = false;
            continue;
        }
        if (needSpace) {
            if (blank(c)) {
                lastSpace = true;
                needSpace = false;
                continue;
            }
            if (c == ';') {
                directives.push_back(std::move(args));
                args.clear();
                needSpace = false;
                lastSpace = true;
                continue;
            }
            if (c != ')') return std::nullopt;  // '{' opens a block: not in -g
            lastSpace = true;
            needSpace = false;
        }
        if (lastSpace) {
            start = i;
            if (blank(c)) continue;
            switch (c) {
            case ';':
                if (args.empty()) return std::nullopt;  // an empty directive
                directives.push_back(std::move(args));
                args.clear();
                continue;
            case '{':
            case '}':
                return std::nullopt;  // a block or its end
            case '#':
                comment = true;
                continue;
            case '\\':
                escaped = true;
                break;
            case '"':
                start = i + 1;
                dQuoted = true;
                break;
            case '\'':
                start = i + 1;
                sQuoted = true;
                break;
            case '$':
                variable = true;
                break;
            default:
                break;
            }
            lastSpace = false;
            continue;
        }
        if (c == '{' && variable) continue;
        variable = false;
        if (c == '\\') {
            escaped = true;
            continue;
        }
        if (c == '$') {
            variable = true;
            continue;
        }
        bool found = false;
        if (dQuoted) {
            if (c == '"') dQuoted = false, needSpace = found = true;
        } else if (sQuoted) {
            if (c == '\'') sQuoted = false, needSpace = found = true;
        } else if (blank(c) || c == ';' || c == '{') {
            lastSpace = found = true;
        }
        if (!found) continue;
        word(i);
        if (c == '{') return std::nullopt;
        if (c == ';') {
            directives.push_back(std::move(args));
            args.clear();
        }
    }
    // nginx: "unexpected end of parameter, expecting ';'".
    if (!args.empty() || !lastSpace || needSpace) return std::nullopt;
    return directives;
}

std::vector<std::string> HttpdDirectiveWords(std::string_view line, const std::map<std::string, std::string>& env) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '$' && i + 1 < line.size() && line[i + 1] == '{') {
            const std::size_t close = line.find('}', i + 2);
            if (close != std::string_view::npos && close > i + 2) {
                const auto it = env.find(std::string(line.substr(i + 2, close - i - 2)));
                if (it != env.end()) {
                    text += it->second;
                    i = close;
                    continue;
                }
            }
        }
        text += line[i];
    }
    auto space = [](char c) { return IsCSpace(c); };
    // A backslash escapes a backslash, and inside quotes the quote.
    auto unescape = [](std::string_view s, char quote) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || (quote && s[i + 1] == quote))) ++i;
            out += s[i];
        }
        return out;
    };
    std::vector<std::string> words;
    std::size_t at = 0;
    const std::string_view s(text);
    for (;;) {
        while (at < s.size() && space(s[at])) ++at;
        if (at >= s.size()) return words;
        const char quote = s[at];
        std::size_t end = at;
        if (quote == '"' || quote == '\'') {
            end = at + 1;
            while (end < s.size() && s[end] != quote) {
                end += s[end] == '\\' && end + 1 < s.size() && (s[end + 1] == quote || s[end + 1] == '\\') ? 2 : 1;
            }
            words.push_back(unescape(s.substr(at + 1, std::min(end, s.size()) - at - 1), quote));
            at = end < s.size() ? end + 1 : end;
        } else {
            while (end < s.size() && !space(s[end])) ++end;
            words.push_back(unescape(s.substr(at, end - at), 0));
            at = end;
        }
    }
}
