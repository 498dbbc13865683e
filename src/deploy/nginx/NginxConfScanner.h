#pragma once
// A single linear pass over nginx configuration text that yields its
// directives as nginx itself reads them: comments and quoted strings are
// skipped, "{" and "}" open and close blocks, ";" ends a simple directive.
// No regular expression is involved, so the pass is linear in the text and
// its stack use does not depend on the input.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/ByteText.h"

struct NginxToken {
    std::size_t begin = 0;  // raw range in the text, quotes included
    std::size_t end = 0;
    bool quoted = false;
};

struct NginxDirective {
    NginxToken name;
    std::size_t firstArg = 0;  // index into NginxConf::args
    std::size_t argCount = 0;
    std::size_t end = 0;        // just after ";" or after the closing "}"
    std::size_t bodyBegin = 0;  // blocks: just after "{"
    std::size_t closeBrace = std::string_view::npos;  // blocks: position of "}"
    int parent = -1;            // index of the enclosing block directive
    int depth = 0;
    std::size_t lastDescendant = 0;  // index of the last directive inside (itself when none)
    bool isBlock = false;
};

struct NginxConf {
    std::vector<NginxDirective> directives;  // in text order, parents before children
    std::vector<NginxToken> args;
    bool balanced = true;  // every block closed, every statement ended, no stray "}"
    std::size_t faultAt = 0;  // where the first fault is, when not balanced
    std::wstring fault;       // what it is, for the user
};

// The 1-based line of a position in the text.
std::size_t NginxLineOf(const ByteText& text, std::size_t pos);

NginxConf ScanNginxConf(const ByteText& text);

// The token as nginx reads it: quotes removed and escapes resolved.
ByteText NginxTokenValue(const ByteText& text, const NginxToken& token);
inline std::string_view NginxTokenRaw(const ByteText& text, const NginxToken& token) {
    return std::string_view(text.Bytes()).substr(token.begin, token.end - token.begin);
}

// Whether the directive is called name as nginx reads it (quoted or not).
bool NginxNameIs(const ByteText& text, const NginxDirective& d, std::string_view name);
ByteText NginxArg(const ByteText& text, const NginxConf& conf, const NginxDirective& d, std::size_t i);
// The raw argument texts joined by one blank.
ByteText NginxRawArgs(const ByteText& text, const NginxConf& conf, const NginxDirective& d);
// The directive as written, from its name to its ";" (or its closing brace).
ByteText NginxDirectiveText(const ByteText& text, const NginxDirective& d);

// Start of the directive's line when only blanks precede it there, else the
// start of its name.
std::size_t NginxIndentBegin(const ByteText& text, std::size_t nameBegin);
