/*
 * Builds the four request bodies of the gateway protocol as JSON objects, each tagged by a "type"
 * member, and reads and checks the answers. ParseAnswer admits only a JSON object, ReadAnswerText
 * turns one member into text, and CheckResponse combines them to turn an answer of type "error"
 * into an exception. IsUsableGatewayField and GatewayTextForMessage screen gateway texts before
 * they are stored or shown. SignData yields the Base64 signature carried in "encrypt".
 */
#include "cert/GatewayProtocol.h"

#include <json/json.h>
#include <strings.h>

#include "cert/Pemvex.h"
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/Utf8Conv.h"

// The protocol is specified over JsonCpp's classic reader and styled writer,
// which the library marks deprecated in favour of its builders.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

std::string Write(const Json::Value& root) {
    Json::StyledWriter writer;
    return writer.write(root);
}

}  // namespace

std::string BuildChallengeRequest(const VerifySiteList& sites, const std::wstring& webType,
                                  const std::wstring& webVersion) {
    Json::Value root;
    root["type"] = "challengeRequest";
    // The array is created explicitly so that an empty site list still sends "identifier" as []
    // rather than null.
    Json::Value& ids = root["identifier"] = Json::Value(Json::arrayValue);
    for (const auto& site : sites) ids.append(WideToUtf8Lenient(site.domain));
    root["webType"] = WideToUtf8Lenient(webType);
    root["webVersion"] = WideToUtf8Lenient(webVersion);
    return Write(root);
}

std::string BuildAuthRequest(const std::string& sessionId, const std::string& nonce, const std::wstring& customerId,
                             const VerifySiteList& sites, const std::string& publicKeyPem,
                             const std::string& nonceSignature) {
    Json::Value root;
    root["type"] = "authorizationRequest";
    root["sessionID"] = sessionId;
    root["nonce"] = nonce;
    root["customerID"] = WideToUtf8Lenient(customerId);
    Json::Value& res = root["verifyRes"] = Json::Value(Json::arrayValue);
    for (const auto& site : sites) res.append(WideToUtf8Lenient(site.verifyFileUrlPath));
    root["publicKey"] = publicKeyPem;
    root["encrypt"] = nonceSignature;
    return Write(root);
}

std::string BuildCertRequest(const std::string& csr, unsigned templateId, const std::string& publicKeyPem,
                             const std::string& csrSignature) {
    Json::Value root;
    root["type"] = "certificateRequest";
    root["csr"] = csr;
    // The cast to Json::UInt writes templateID as an unsigned JSON number, e.g. 3 gives
    // "templateID" : 3, not a string.
    root["templateID"] = Json::Value(static_cast<Json::UInt>(templateId));
    root["publicKey"] = publicKeyPem;
    root["encrypt"] = csrSignature;
    return Write(root);
}

std::string BuildStatusRequest(const std::string& token, unsigned templateId, const std::string& publicKeyPem,
                               const std::string& tokenSignature) {
    Json::Value root;
    root["type"] = "statusRequest";
    root["token"] = token;
    root["templateID"] = Json::Value(static_cast<Json::UInt>(templateId));
    root["publicKey"] = publicKeyPem;
    root["encrypt"] = tokenSignature;
    return Write(root);
}

bool ParseAnswer(const std::string& answer, Json::Value& root) {
    Json::Reader reader;
    root = Json::Value();
    // The reader throws on answers nested deeper than its stack limit; such an
    // answer is as unreadable as any other malformed one.
    try {
        // Well-formed JSON that is not an object, such as "42" or "[]", is refused like malformed
        // text.
        return reader.parse(answer, root, false) && root.isObject();
    } catch (const std::exception&) {
        root = Json::Value();
        return false;
    }
}

std::string ReadAnswerText(const Json::Value& root, const char* member) {
    if (!root.isObject()) return {};
    const Json::Value& v = root[member];
    if (v.isString()) return v.asString();
    // A missing member reads as null through operator[] and gives empty; numbers and booleans go
    // to asString, e.g. 5 gives "5".
    if (v.isNull() || v.isArray() || v.isObject()) return {};
    return v.asString();
}

bool IsUsableGatewayField(const std::string& value) {
    if (value.empty() || value.size() > kMaxGatewayFieldBytes) return false;
    for (unsigned char c : value) {
        // Bytes of 0x80 and above pass, so UTF-8 text is accepted; "abc\n" is refused for its line
        // feed.
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string GatewayTextForMessage(const std::string& text) {
    constexpr std::size_t kMaxBytes = 512;
    std::string out = text.substr(0, kMaxBytes);
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    // A 600-byte text becomes its first 512 bytes plus "...", 515 bytes in all.
    if (text.size() > kMaxBytes) out += "...";
    return out;
}

void CheckResponse(const std::string& answer) {
    Json::Value root;
    if (!ParseAnswer(answer, root)) FailUndefined(L"CheckResponse", L"the answer is not a JSON object");
    if (ReadAnswerText(root, "type") != "error") return;
    const std::string code = ReadAnswerText(root, "error");
    if (code == "highFrequency") ThrowEx(TEXT_HIGH_FREQUENCY);
    // Exactly seven letters compared without case: "UNKNOWN" matches, "unknownToken" does not.
    if (code.size() == 7 && strncasecmp(code.c_str(), "unknown", 7) == 0) ThrowEx(TEXT_UNRECOGNIZED_TOKEN);
    const std::string message = ReadAnswerText(root, "message");
    // Any other code, or none, throws a text joining the cleaned code and message, e.g. error:
    // badCsr, message: ...
    ThrowEx(L"%s", "error: " + GatewayTextForMessage(code) + ", message: " + GatewayTextForMessage(message));
}

std::string SignData(const std::string& text, const std::string& privateKeyPem, const std::string& passPhrase) {
    PemvexInitialize();
    Pemvex pemvex;
    std::vector<unsigned char> signature;
    // An empty key is refused before signing, and an empty signature counts as a failure.
    if (privateKeyPem.empty() || !pemvex.Sign(text, privateKeyPem, passPhrase, signature) || signature.empty())
        FailUndefined(L"SignData", L"the message cannot be signed with the client key");
    return Base64Encode(signature.data(), signature.size());
}

#pragma GCC diagnostic pop
