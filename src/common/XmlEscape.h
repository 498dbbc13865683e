#pragma once
// Escaping of attribute values and element text, and the reverse.
#include <string>
#include <string_view>

// Attribute values escape < & > ' and the double quote; element text only < & >.
std::wstring EscapeXmlAttribute(std::wstring_view value);
std::wstring EscapeXmlText(std::wstring_view value);
// Resolves character references and the five predefined entities; anything
// else after "&" is kept as it stands.
std::wstring UnescapeXml(std::wstring_view text);
