/*
 * Turns server_name values into forms, scores how well each form serves a host, and picks the
 * block whose best score wins. ChooseNginxServerBlock calls BestNginxNameMatch for each block, and
 * that calls MatchNginxServerName for each name. Expression forms go to NginxRegexMatches, which
 * refuses oversized patterns, strips PCRE group names and evaluates with std::regex. Names other
 * than expressions are lowered when parsed and hosts at each match, so both sides compare in ASCII
 * lower case.
 */
#include "deploy/nginx/NginxServerNames.h"

#include <algorithm>
#include <regex>

#include "common/RunLog.h"

namespace {

// A longer pattern, or a running count of '(' minus ')' above the next limit, is never compiled
// and matches nothing.
constexpr std::size_t kMaxNginxRegex = 1024;
constexpr int kMaxNginxRegexNesting = 32;

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// PCRE's named groups, which the standard library's grammar lacks, as plain
// groups: the match is the same, only the capture has no name.
std::string WithoutGroupNames(const std::string& re) {
    // Escaped pairs are copied whole, and the "(?<=" and "(?<!" lookbehinds stay. Example:
    // "(?<id>\d+)" gives "(\d+)", with i jumping to the '>'. A name with no closing '>' or quote
    // returns the pattern untouched.
    std::string out;
    for (std::size_t i = 0; i < re.size(); ++i) {
        if (re[i] == '\\' && i + 1 < re.size()) {
            out += re.substr(i, 2);
            ++i;
            continue;
        }
        const std::string_view rest(re.data() + i, re.size() - i);
        const std::size_t skip = rest.starts_with("(?<") && rest.size() > 3 && rest[3] != '=' && rest[3] != '!' ? 3
                                 : rest.starts_with("(?P<") ? 4
                                 : rest.starts_with("(?'") ? 3
                                                            : 0;
        if (skip == 0) {
            out += re[i];
            continue;
        }
        const std::size_t close = re.find(rest[skip - 1] == '\'' ? '\'' : '>', i + skip);
        if (close == std::string::npos) return re;
        out += '(';
        i = close;
    }
    return out;
}

}  // namespace

bool NginxRegexMatches(const std::string& pattern, std::string_view text, bool caseless) {
    // The library compiles groups recursively: deep nesting would exhaust
    // the stack before it could fail.
    int depth = 0, deepest = 0;
    // Every parenthesis byte counts, escaped or not; "((a)(b))" peaks at 2.
    for (char c : pattern) {
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        deepest = std::max(deepest, depth);
    }
    if (pattern.size() > kMaxNginxRegex || deepest > kMaxNginxRegexNesting) {
        LogWarn("nginx expression ~%s: too long or deep for this system to evaluate; taken as matching nothing",
                pattern);
        return false;
    }
    try {
        auto flags = std::regex::ECMAScript;
        if (caseless) flags |= std::regex::icase;
        const std::regex re(WithoutGroupNames(pattern), flags);
        // This is a search, not a whole-string match: the expression may match anywhere in the
        // host unless it anchors itself.
        return std::regex_search(text.begin(), text.end(), re);
    } catch (const std::regex_error&) {
        LogWarn("nginx expression ~%s: not one this system can evaluate; taken as matching nothing", pattern);
        return false;
    }
}

std::string NginxServerName::Literal() const {
    if (form == NginxNameForm::Exact) return value;
    if (form == NginxNameForm::DotSuffix) return value.substr(1);
    return {};
}

NginxServerName ParseNginxServerName(const ByteText& value) {
    const std::string& v = value.Bytes();
    NginxServerName n;
    n.value = v;
    // '~' is tested first, so "~.*\.example" is an expression and not a dot suffix. An empty
    // value, "_", "$...", a lone "*" and "a*b" all stay NoHost.
    if (v.empty() || v == "_" || v.front() == '$') return n;
    if (v.front() == '~') {
        n.form = NginxNameForm::Regex;
        n.value = v.substr(1);
    } else if (v.size() > 1 && v.front() == '.') {
        n.form = NginxNameForm::DotSuffix;
    } else if (v.size() > 2 && v.starts_with("*.")) {
        n.form = NginxNameForm::LeadingWildcard;
    } else if (v.size() > 2 && v.ends_with(".*")) {
        n.form = NginxNameForm::TrailingWildcard;
    } else if (v.find('*') == std::string::npos) {
        n.form = NginxNameForm::Exact;
    }
    if (n.form != NginxNameForm::Regex) n.value = Lower(n.value);
    return n;
}

NginxNameMatch MatchNginxServerName(const NginxServerName& name, std::string_view rawHost) {
    using Kind = NginxNameMatch::Kind;
    const std::string host = Lower(rawHost);
    const std::string& v = name.value;
    switch (name.form) {
        case NginxNameForm::Exact:
            if (host == v) return {Kind::Exact, 0};
            break;
        case NginxNameForm::DotSuffix:
            if (host == v.substr(1)) return {Kind::Exact, 0};
            if (host.size() > v.size() && host.ends_with(v)) return {Kind::Leading, v.size()};
            break;
        case NginxNameForm::LeadingWildcard: {
            const std::string_view suffix = std::string_view(v).substr(1);
            if (host.size() > suffix.size() && host.ends_with(suffix)) return {Kind::Leading, suffix.size()};
            break;
        }
        case NginxNameForm::TrailingWildcard: {
            const std::string_view prefix = std::string_view(v).substr(0, v.size() - 1);
            if (host.size() > prefix.size() && host.starts_with(prefix)) return {Kind::Trailing, prefix.size()};
            break;
        }
        case NginxNameForm::Regex:
            // nginx compiles server name expressions without regard to case.
            if (NginxRegexMatches(v, host, true)) return {Kind::Regex, 0};
            break;
        case NginxNameForm::NoHost:
            break;
    }
    return {};
}

bool NginxMatchBeats(const NginxNameMatch& later, const NginxNameMatch& earlier) {
    // The declared order of Kind is the ranking, with None lowest and Exact highest. Equal
    // lengths, as with any two Exact or Regex matches, leave the earlier match.
    if (later.kind != earlier.kind) return later.kind > earlier.kind;
    // Only wildcards weigh their length; otherwise the first one stands.
    return later.length > earlier.length;
}

NginxNameMatch BestNginxNameMatch(const std::vector<NginxServerName>& names, std::string_view host) {
    NginxNameMatch best;
    for (const NginxServerName& n : names) {
        const NginxNameMatch m = MatchNginxServerName(n, host);
        if (m.kind == NginxNameMatch::Kind::None) continue;
        if (NginxMatchBeats(m, best)) best = m;
    }
    return best;
}

int ChooseNginxServerBlock(const std::vector<const std::vector<NginxServerName>*>& blocks, std::string_view host) {
    int chosen = -1;
    NginxNameMatch best;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const NginxNameMatch m = BestNginxNameMatch(*blocks[i], host);
        if (m.kind == NginxNameMatch::Kind::None) continue;
        if (chosen < 0 || NginxMatchBeats(m, best)) {
            chosen = static_cast<int>(i);
            best = m;
        }
    }
    return chosen;
}
