#pragma once
// Finds one attribute inside an element's start tag.
#include <string_view>

struct XmlAttributeSpan {
    bool found = false;
    bool hasValue = false;    // written with "="
    bool quoted = false;
    int nameStart = 0;
    int nameEnd = 0;
    int valueStart = 0;       // the opening quote when quoted
    int valueEnd = 0;         // after the closing quote when quoted
    int equalsEnd = 0;        // after "=" when there is one
    int lastTokenEnd = 0;     // end of the tag name or the last attribute token
};

bool XmlNameMatches(std::wstring_view tagName, std::wstring_view requested);

// Scans the start tag that begins at tagStart ("<"), never beyond tagEnd.
XmlAttributeSpan FindXmlAttribute(std::wstring_view text, int tagStart, int tagEnd, std::wstring_view name);
