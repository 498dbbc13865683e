#pragma once
// Escaping of attribute values and element text, and the reverse.
#include <string>
#include <string_view>

// Attribute values escape < & > ' and the double quote; element text only < & >.
// Tab and line feed in attributes and CR anywhere become character references;
// other control characters, which no XML document may hold, become U+FFFD.
std::wstring EscapeXmlAttribute(std::wstring_view value);
std::wstring EscapeXmlText(std::wstring_view value);
// Resolves character references and the five predefined entities; anything
// else after "&" is kept as it stands.
std::wstring UnescapeXml(std::wstring_view text);
