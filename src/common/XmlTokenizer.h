#pragma once
// Splits XML text into nodes (tags, text runs, comments ...) one at a time.
// It never looks further than one node, so the same scanner serves whole
// documents, inserted fragments and element content.
#include <string>
#include <string_view>

enum XmlNodeKind {
    XML_NODE_END_OF_TEXT = -2,
    XML_NODE_ERROR = -1,
    XML_NODE_END_TAG = 0,
    XML_NODE_START_TAG = 1,
    XML_NODE_TEXT = 2,
    XML_NODE_WHITESPACE = 4,
    XML_NODE_CDATA = 8,
    XML_NODE_PI = 16,
    XML_NODE_COMMENT = 32,
    XML_NODE_DECLARATION = 64,
};

struct XmlNode {
    int kind = XML_NODE_END_OF_TEXT;
    int start = 0;          // offset of the first character
    int end = 0;            // offset just after the last character
    int nameStart = 0;      // tags only
    int nameLength = 0;
    bool empty = false;     // start tag closed with "/>"
    std::wstring error;     // XML_NODE_ERROR only
};

inline bool IsXmlSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; }

XmlNode ScanXmlNode(std::wstring_view text, int pos);
