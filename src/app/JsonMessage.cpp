/*
 * Helpers for JSON messages. They convert text to UTF-8 for JsonCpp, write messages as indented
 * UTF-8 with a trailing newline, and check a reply's "type" member, turning a mismatch into an
 * exception that carries the reply's type and msg.
 */
#include "app/JsonMessage.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/Utf8Conv.h"

namespace {

// A member read as text: a string as it is, a number or boolean in its
// decimal form, anything else (missing, null, object, array) as empty.
std::string MemberText(const Json::Value& root, const char* key) {
    // A missing key reads as null here, so it falls through to empty.
    const Json::Value& member = root[key];
    if (member.isString() || member.isNumeric() || member.isBool()) return member.asString();
    return {};
}

}  // namespace

std::string JsonText(std::wstring_view text) { return WideToUtf8(text); }

// The lenient decode followed by re-encoding means any byte input yields valid UTF-8.
std::string JsonTextFromBytes(std::string_view bytes) { return WideToUtf8(Utf8ToWideLenient(bytes)); }

std::string WriteJsonMessage(const Json::Value& message) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, message) + "\n";
}

void CheckJsonReplyType(const std::string& answer, std::string_view expectedType) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // A reply that does not parse, or is not an object, throws TEXT_UNDEFINED.
    if (!reader->parse(answer.data(), answer.data() + answer.size(), &root, &errors) || !root.isObject())
        ThrowExText(TEXT_UNDEFINED);
    const std::string type = MemberText(root, "type");
    // The type must be a JSON string: a numeric 5 against an expected "5" still throws. Example:
    // {"type":"error","msg":"busy"} against "ok" throws "type: error, message: busy".
    if (root["type"].isString() && type == expectedType) return;
    ThrowExText(Utf8ToWideLenient("type: " + type + ", message: " + MemberText(root, "msg")));
}
