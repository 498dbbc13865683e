/*
 * Splits start-form text into words by three separate JVM reading rules, and hands a program's
 * one-letter options to a callback with their values. JvmOptionWords drops quote marks and keeps
 * what they enclose. JvmArgFileWords is a state machine whose pieces of a word accumulate in
 * parts. JvmFlagsFileWords reads byte by byte with flags for blank, comment and quote. The
 * functions share no state.
 */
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
            // A quote may open anywhere in a word, and its content joins the word without the
            // marks. Example: a'b c'd gives the single word "ab cd".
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
        // FindNext skips blanks and starts a plain word. SkipLeadSpace follows an escaped line
        // end: it skips the next line's leading blanks and resumes inside the quote.
        if (state == State::FindNext || state == State::SkipLeadSpace) {
            while (blank(c)) {
                if (++i >= t.size()) return words;
                c = t[i];
            }
            // anchor marks where the not-yet-copied literal piece of the current word begins.
            state = state == State::FindNext ? State::InToken : State::InQuote;
            anchor = i;
        } else if (state == State::InEscape) {
            if (c == '\n' || c == '\r') {
                state = State::SkipLeadSpace;  // a line end continues the word
            } else {
                // Only n, r, t and f are translated; any other escaped byte, including '\' and a
                // quote, stands for itself.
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
            // A line end closes the word even inside a quote. Example: "a b followed by a line
            // feed yields the word a b.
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
            // Outside quotes a backslash is an ordinary byte of the word.
            if (state != State::InQuote) continue;
            parts.append(t.substr(anchor, i - anchor));
            state = State::InEscape;
            anchor = i + 1;
            break;
        case '\'':
        case '"':
            // Inside quotes the other quote character is literal; only the opening one closes.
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
        // anchor can be one past the end when the text ends on a quote, so it is clamped. An empty
        // final word is dropped here, though an empty word ended by a blank is kept.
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
        // Reading stops entirely once a flag reaches 1023 bytes; that flag is still returned.
        if (word.size() >= kMaxFlag) break;
        if (inSpace) {
            // '#' starts a comment only between flags; inside a flag it is an ordinary byte.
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

void ForEachShortOption(const std::vector<std::string>& args, std::string_view withValue,
                        const std::function<void(char, const std::string&)>& each) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a.front() != '-') continue;
        for (std::size_t k = 1; k < a.size(); ++k) {
            // Letters before the first one in withValue are skipped. That letter takes the rest of
            // the word, and any later letters belong to its value.
            if (withValue.find(a[k]) == std::string_view::npos) continue;
            if (k + 1 < a.size()) each(a[k], a.substr(k + 1));
            else if (i + 1 < args.size()) each(a[k], args[++i]);
            break;
        }
    }
}
