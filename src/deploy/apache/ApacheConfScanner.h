#pragma once
// A single linear pass over Apache httpd configuration text that yields its
// directives as httpd itself reads them: physical lines joined at a trailing
// backslash, comment lines skipped, arguments split at blanks with double or
// single quotes grouping, "<Name args>" opening and "</Name>" closing a
// section. No regular expression is involved, so the pass is linear in the
// text and its stack use does not depend on the input.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/ByteText.h"

struct ApacheToken {
    std::size_t begin = 0;  // raw range in the text, quotes included
    std::size_t end = 0;
    bool quoted = false;
};

struct ApacheDirective {
    enum class Kind { Simple, Open, Close };
    Kind kind = Kind::Simple;
    std::size_t lineBegin = 0;  // start of its first line, indentation included
    std::size_t nameBegin = 0;  // the name, without "<" or "</"
    std::size_t nameEnd = 0;
    std::size_t end = 0;        // just after the line feed of its last line
    int line = 0;               // 1-based number of its first line
    std::vector<ApacheToken> args;  // of a section: the text before ">"
    int parent = -1;            // index of the enclosing open section
    int match = -1;             // Open: index of its Close; Close: of its Open
};

struct ApacheConf {
    std::vector<ApacheDirective> directives;  // in text order
    bool balanced = true;  // every section closed by its own name, no stray close
    int errorLine = 0;     // first line that breaks the balance
    std::wstring error;    // what is wrong there
};

ApacheConf ScanApacheConf(const ByteText& text);

// The directive's name (section names without the angle brackets).
std::string_view ApacheName(const ByteText& text, const ApacheDirective& d);
// Case-insensitive, as httpd compares directive names.
bool ApacheNameIs(const ByteText& text, const ApacheDirective& d, std::string_view name);
// The argument as httpd reads it: quotes removed, escaped quotes and
// backslashes resolved.
ByteText ApacheArg(const ByteText& text, const ApacheToken& token);
