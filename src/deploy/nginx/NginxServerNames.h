#pragma once
// The forms a "server_name" value takes and the block nginx chooses for a
// host name: an exact name, ".example" (example and every name below it),
// "*.example", "www.example.*" and "~regex"; "_", "" and "$hostname" name no
// host this system could certify.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/ByteText.h"

enum class NginxNameForm { Exact, DotSuffix, LeadingWildcard, TrailingWildcard, Regex, NoHost };

struct NginxServerName {
    NginxNameForm form = NginxNameForm::NoHost;
    std::string value;  // as nginx reads it, the "~" of a regular expression removed
    // The host name the form serves as it stands ("example" of ".example"),
    // empty for wildcard, regular-expression and no-host forms.
    std::string Literal() const;
};

NginxServerName ParseNginxServerName(const ByteText& value);

// An nginx (PCRE) expression found in text, evaluated in the standard
// library's ECMAScript grammar; one that grammar cannot compile matches
// nothing, and the log says so.
bool NginxRegexMatches(const std::string& pattern, std::string_view text, bool caseless);

// How well one name form serves a host, in nginx's order of choice: an exact
// name, then the longest leading wildcard, the longest trailing wildcard, the
// first matching regular expression. Comparing two matches tells which wins
// when both are of one kind; `order` is where the form stands in the
// configuration.
struct NginxNameMatch {
    enum class Kind { None, Regex, Trailing, Leading, Exact };
    Kind kind = Kind::None;
    std::size_t length = 0;  // of the wildcard's fixed part
};
NginxNameMatch MatchNginxServerName(const NginxServerName& name, std::string_view host);
// Whether a match met later in the configuration wins over one met earlier
// (a tie goes to the earlier).
bool NginxMatchBeats(const NginxNameMatch& later, const NginxNameMatch& earlier);

// The best match of any of the names for the host.
NginxNameMatch BestNginxNameMatch(const std::vector<NginxServerName>& names, std::string_view host);

// The index of the list entry nginx chooses for host among the name lists
// of blocks listening on one address and port, in configuration order; -1
// when none names it (nginx would then use the default server, which does
// not serve the name as a site).
int ChooseNginxServerBlock(const std::vector<const std::vector<NginxServerName>*>& blocks, std::string_view host);
