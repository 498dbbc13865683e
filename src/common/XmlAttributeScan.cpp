/*
 * Locates one attribute inside a start tag by scanning its tokens from left to right. The first
 * name token is the tag name and is skipped; a later name that XmlNameMatches accepts becomes
 * pending. The token after a pending name settles the result: a value gives its span, '=' records
 * where the value would start, and another name or the tag's end finishes the scan with or without
 * '='.
 */
#include "common/XmlAttributeScan.h"

#include <algorithm>

#include "common/XmlTokenizer.h"

namespace {

bool EndsAttributeName(wchar_t c) {
    return c == L'=' || IsXmlSpace(c) || c == L'>' || c == L'/' || c == L'?';
}

}  // namespace

// A requested name may carry a suffix after " ", "=", "/", "[" or "]".
bool XmlNameMatches(std::wstring_view tagName, std::wstring_view requested) {
    // An empty request matches any name, and 'Name[2]' or 'Name=x' match the name 'Name', while
    // 'Names' does not.
    if (requested.empty()) return true;
    if (requested.size() < tagName.size() || requested.substr(0, tagName.size()) != tagName) return false;
    if (requested.size() == tagName.size()) return true;
    const wchar_t next = requested[tagName.size()];
    return next == L' ' || next == L'=' || next == L'/' || next == L'[' || next == L']';
}

XmlAttributeSpan FindXmlAttribute(std::wstring_view text, int tagStart, int tagEnd, std::wstring_view name) {
    XmlAttributeSpan span;
    const int end = std::min(tagEnd, static_cast<int>(text.size()));
    int i = tagStart + 1;
    bool first = true;
    bool afterEquals = false;
    bool pending = false;  // the last name token matched and waits for its value
    span.lastTokenEnd = i;
    auto finishPending = [&]() {
        span.found = true;
        span.hasValue = afterEquals;
        // "name=" with nothing after it has an empty value there.
        if (afterEquals) span.valueStart = span.valueEnd = span.equalsEnd;
        return span;
    };
    for (;;) {
        while (i < end && IsXmlSpace(text[i])) ++i;
        if (i >= end) {
            if (pending) return finishPending();
            return span;
        }
        const wchar_t c = text[i];
        const bool quoted = c == L'"' || c == L'\'';
        if (quoted || (afterEquals && c != L'>')) {
            // A quoted value runs to its closing quote, an unquoted one to
            // whitespace or ">".
            int j = quoted ? i + 1 : i;
            if (quoted)
                while (j < end && text[j] != c) ++j;
            else
                while (j < end && !IsXmlSpace(text[j]) && text[j] != L'>') ++j;
            // An unterminated quoted value stops at end, so valueEnd never passes tagEnd.
            const int valueEnd = (quoted && j < end) ? j + 1 : j;
            if (pending) {
                span.found = true;
                span.hasValue = true;
                span.quoted = quoted;
                span.valueStart = i;
                span.valueEnd = valueEnd;
                return span;
            }
            // A value belonging to a name that did not match is skipped whole, so a '>' inside
            // quotes never ends the scan.
            i = valueEnd;
            span.lastTokenEnd = i;
            afterEquals = false;
            continue;
        }
        if (c == L'=') {
            afterEquals = true;
            ++i;
            if (pending) span.equalsEnd = i;
            continue;
        }
        if (c == L'/' || c == L'>' || c == L'?') {
            if (pending) return finishPending();
            return span;
        }
        int j = i;
        while (j < end && !EndsAttributeName(text[j])) ++j;
        // A new name after a pending one means the pending attribute has no value: in <a b c="1">,
        // searching for b returns found with hasValue false.
        if (pending) return finishPending();
        if (first) {
            first = false;
        } else if (XmlNameMatches(text.substr(static_cast<size_t>(i), static_cast<size_t>(j - i)), name)) {
            pending = true;
            span.nameStart = i;
            span.nameEnd = j;
        }
        i = j;
        span.lastTokenEnd = i;
        afterEquals = false;
    }
}
