#pragma once
// The JSON messages to the feedback endpoint: texts go in as valid UTF-8 (the
// endpoint parses JSON, which allows nothing else), and every answer gets the
// same check of its "type".
#include <json/value.h>

#include <string>
#include <string_view>

// Wide text as UTF-8 for a JSON value.
std::string JsonText(std::wstring_view text);
// Bytes of unknown quality (a log file) as UTF-8: malformed sequences become
// U+FFFD, the rest passes unchanged.
std::string JsonTextFromBytes(std::string_view bytes);

// The message as indented text, members in ascending key order, non-ASCII
// characters written as they are (UTF-8).
std::string WriteJsonMessage(const Json::Value& message);

// Returns when the answer is a JSON object whose "type" is expectedType.
// Throws "undefined" when it is no JSON object, otherwise
// "type: <type>, message: <msg>" with the answer's own texts.
void CheckJsonReplyType(const std::string& answer, std::string_view expectedType);
