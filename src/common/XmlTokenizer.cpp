/*
 * Reads one XML node at a given offset and reports its kind and its half-open span [start, end),
 * plus the name's position for tags and the empty flag for start tags. ScanXmlNode looks at the
 * character after "<" and hands off to a helper that scans to that node's own terminator. Text
 * runs stop at the next "<". Malformed or unterminated input becomes an XML_NODE_ERROR node
 * spanning at least one character, so a caller resuming at node.end moves forward until
 * XML_NODE_END_OF_TEXT.
 */
#include "common/XmlTokenizer.h"

#include "common/Format.h"

namespace {

// ASCII letters, ":" and "_" start a name, and so does any character from "{" upward, which takes
// in every non-ASCII character; digits, "-" and "." do not.
bool StartsTagName(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L':' || c == L'_' ||
           static_cast<unsigned long>(c) >= L'{';
}

bool EndsTagName(wchar_t c) { return IsXmlSpace(c) || c == L'/' || c == L'>'; }

// Returns the offset of the ending character, or the length; it equals from when the name is
// empty, as in "</>".
int NameEnd(std::wstring_view text, int from) {
    int i = from;
    while (i < static_cast<int>(text.size()) && !EndsTagName(text[i])) ++i;
    return i;
}

// A malformed "<..." runs to the next ">" or stops before a following "<".
XmlNode ErrorNode(std::wstring_view text, int pos, std::wstring message) {
    XmlNode node;
    node.kind = XML_NODE_ERROR;
    node.start = pos;
    int i = pos + 1;
    const int n = static_cast<int>(text.size());
    while (i < n && text[i] != L'<' && text[i] != L'>') ++i;
    // A ">" is included in the span, a "<" is not: for "<#a>b" the error covers "<#a>", and for
    // "<#a<b>" it covers "<#a" so the next scan starts at the second "<".
    node.end = (i < n && text[i] == L'>') ? i + 1 : i;
    node.error = std::move(message);
    return node;
}

XmlNode Incorrect(std::wstring_view text, int pos, const wchar_t* what) {
    return ErrorNode(text, pos, FormatW(L"Incorrect %s at offset %d", what, pos));
}

XmlNode Unterminated(std::wstring_view text, int pos, const wchar_t* what) {
    XmlNode node;
    node.kind = XML_NODE_ERROR;
    node.start = pos;
    // The error swallows the rest of the text, so the next scan from end returns
    // XML_NODE_END_OF_TEXT.
    node.end = static_cast<int>(text.size());
    node.error = FormatW(L"%s at offset %d unterminated", what, pos);
    return node;
}

// Finds the ">" that completes a node ending in `close` (e.g. "-->"); the
// characters that opened the node may take part, so "<?>" is complete.
int FindClose(std::wstring_view text, int pos, int firstGt, std::wstring_view close) {
    const int n = static_cast<int>(text.size());
    const int before = static_cast<int>(close.size()) - 1;
    for (int i = firstGt; i < n; ++i) {
        // For "<!-->" with pos 0, firstGt 4 and close "-->": i is 4, i - 2 is 2, the text at 2 is
        // "-->", so the comment ends at 5.
        if (text[i] != L'>' || i - before < pos) continue;
        if (text.substr(static_cast<size_t>(i - before), close.size()) == close) return i + 1;
    }
    return -1;
}

XmlNode Span(int kind, int start, int end) {
    XmlNode node;
    node.kind = kind;
    node.start = start;
    node.end = end;
    return node;
}

XmlNode ScanStartTag(std::wstring_view text, int pos) {
    const int n = static_cast<int>(text.size());
    XmlNode node;
    node.kind = XML_NODE_START_TAG;
    node.start = pos;
    node.nameStart = pos + 1;
    const int nameEnd = NameEnd(text, pos + 1);
    node.nameLength = nameEnd - node.nameStart;
    // A quote opens a value only right after "=", so a stray quote elsewhere is an ordinary
    // character.
    wchar_t lastSignificant = 0;
    for (int i = nameEnd; i < n; ++i) {
        const wchar_t c = text[i];
        if ((c == L'"' || c == L'\'') && lastSignificant == L'=') {
            const size_t close = text.find(c, static_cast<size_t>(i) + 1);
            if (close == std::wstring_view::npos) break;
            i = static_cast<int>(close);
            lastSignificant = c;
            continue;
        }
        if (c == L'>') {
            node.end = i + 1;
            // The "/" must follow the name, a space or a closing quote: "<br/>", "<br />" and "<a
            // b='x'/>" are empty, but in "<a b=x/>" the slash follows "x" and empty stays false.
            if (i - 1 >= nameEnd && text[i - 1] == L'/') {
                const int slash = i - 1;
                node.empty = slash == nameEnd || IsXmlSpace(text[slash - 1]) || text[slash - 1] == L'"' ||
                             text[slash - 1] == L'\'';
            }
            return node;
        }
        if (!IsXmlSpace(c)) lastSignificant = c;
    }
    return Unterminated(text, pos, L"Element tag");
}

// A declaration ends at its own ">"; a document type's internal subset holds
// nested declarations whose ">" (and quoted text) do not end it.
XmlNode ScanDeclaration(std::wstring_view text, int pos) {
    const int n = static_cast<int>(text.size());
    int depth = 1;
    wchar_t quote = 0;
    for (int i = pos + 2; i < n; ++i) {
        const wchar_t c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (depth > 1 && (c == L'"' || c == L'\'')) {
            quote = c;
        } else if (c == L'<') {
            ++depth;
        } else if (c == L'>') {
            if (--depth == 0) return Span(XML_NODE_DECLARATION, pos, i + 1);
        }
    }
    return Unterminated(text, pos, L"Doctype");
}

}  // namespace

XmlNode ScanXmlNode(std::wstring_view text, int pos) {
    const int n = static_cast<int>(text.size());
    // Any pos at or past the end gives an empty span at the length.
    if (pos >= n) return Span(XML_NODE_END_OF_TEXT, n, n);
    if (text[pos] != L'<') {
        int i = pos;
        bool blank = true;
        while (i < n && text[i] != L'<') {
            if (!IsXmlSpace(text[i])) blank = false;
            ++i;
        }
        return Span(blank ? XML_NODE_WHITESPACE : XML_NODE_TEXT, pos, i);
    }
    if (pos + 1 >= n) return Unterminated(text, pos, L"tag");
    const wchar_t c = text[pos + 1];
    if (c == L'/') {
        const size_t gt = text.find(L'>', static_cast<size_t>(pos) + 2);
        if (gt == std::wstring_view::npos) return Unterminated(text, pos, L"Element end tag");
        XmlNode node = Span(XML_NODE_END_TAG, pos, static_cast<int>(gt) + 1);
        node.nameStart = pos + 2;
        node.nameLength = NameEnd(text, pos + 2) - node.nameStart;
        return node;
    }
    if (c == L'?') {
        const int end = FindClose(text, pos, pos + 2, L"?>");
        return end < 0 ? Unterminated(text, pos, L"Processing instruction") : Span(XML_NODE_PI, pos, end);
    }
    if (c == L'!') {
        if (pos + 2 >= n) return Unterminated(text, pos, L"tag");
        const wchar_t d = text[pos + 2];
        if (d == L'-') {
            if (pos + 3 >= n) return Unterminated(text, pos, L"tag");
            if (text[pos + 3] != L'-') return Incorrect(text, pos, L"comment tag");
            const int end = FindClose(text, pos, pos + 4, L"-->");
            return end < 0 ? Unterminated(text, pos, L"Comment") : Span(XML_NODE_COMMENT, pos, end);
        }
        if (d == L'[') {
            if (pos + 3 >= n) return Unterminated(text, pos, L"tag");
            if (text[pos + 3] != L'C') return Incorrect(text, pos, L"tag");
            const int end = FindClose(text, pos, pos + 4, L"]]>");
            return end < 0 ? Unterminated(text, pos, L"CDATA Section") : Span(XML_NODE_CDATA, pos, end);
        }
        // Declarations are told apart by the first letter only; the rest of the keyword is not
        // checked.
        if (d == L'D' || d == L'E' || d == L'A' || d == L'N') return ScanDeclaration(text, pos);
        return Incorrect(text, pos, L"! tag");
    }
    if (StartsTagName(c)) return ScanStartTag(text, pos);
    return Incorrect(text, pos, L"tag name character");
}
