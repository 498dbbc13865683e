#pragma once
// Regular expressions over configuration text: ECMAScript grammar on the
// text's bytes, case-sensitive, "^" at the start of the text and after every
// line feed, "." never crossing a line break. Patterns are written as UTF-8.
//
// The standard library's matcher recurses once per character it consumes, so
// a long line (about 30,000 characters for ".*") overflows the stack. Every
// search over a whole configuration text goes through EnsurePatternSafeText
// first, which refuses such text with a clear error instead.
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>

#include "common/ByteText.h"

inline constexpr std::regex_constants::syntax_option_type kConfRegexSyntax =
    std::regex_constants::ECMAScript | std::regex_constants::multiline;

// Longest line, and longest run of white space, in bytes, that a pattern
// search accepts.
inline constexpr std::size_t kMaxPatternLine = 8192;

// Compiles a pattern with the conventions above; an invalid pattern throws
// ExceptionEx naming the pattern.
std::regex MakeConfRegex(const std::string& pattern);

// Throws ExceptionEx when the text holds a line or a white-space run longer
// than kMaxPatternLine bytes.
void EnsurePatternSafeText(std::string_view text);

// Leftmost match at or after `from`. The characters before `from` still count
// for "^" and word boundaries.
bool ConfRegexSearchFrom(const std::string& text, std::size_t from, const std::regex& re, std::smatch& match);

// Sets a directive: replaces the match(es) of existingPattern by lineText, or,
// when nothing matches it, puts lineText on a new line after the last match of
// anchorPattern (at the start of the text when nothing matches the anchor).
// lineText is inserted literally; blank lines in front of a replaced line stay.
void ReplaceOrInsertLineText(ByteText& text, bool firstOnly, const std::string& anchorPattern,
                             const std::string& existingPattern, const ByteText& lineText);
