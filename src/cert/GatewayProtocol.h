#pragma once
// The messages of the certificate-authority gateway protocol and the check
// applied to every answer. The bodies are JSON objects; texts held as wide
// strings go out as UTF-8, narrow ones (nonce, session, token, keys,
// signatures) byte for byte.
#include <cstddef>
#include <string>
#include <vector>

#include "cert/VerifySiteInfo.h"

namespace Json {
class Value;
}

std::string BuildChallengeRequest(const VerifySiteList& sites, const std::wstring& webType,
                                  const std::wstring& webVersion);
std::string BuildAuthRequest(const std::string& sessionId, const std::string& nonce, const std::wstring& customerId,
                             const VerifySiteList& sites, const std::string& publicKeyPem,
                             const std::string& nonceSignature);
std::string BuildCertRequest(const std::string& csr, unsigned templateId, const std::string& publicKeyPem,
                             const std::string& csrSignature);
std::string BuildStatusRequest(const std::string& token, unsigned templateId, const std::string& publicKeyPem,
                               const std::string& tokenSignature);

// Values the gateway hands out for the client to keep and send back (nonce,
// session id, token) are stored in Trace.xml: at most this many bytes, and no
// control characters, which that file cannot hold.
inline constexpr std::size_t kMaxGatewayFieldBytes = 4096;
bool IsUsableGatewayField(const std::string& value);
// A text of the gateway (error code, message) as it may appear in a failure
// text and the log: cut to a few hundred bytes, control characters as "?".
std::string GatewayTextForMessage(const std::string& text);

// Returns when the answer is acceptable; throws ExceptionEx with the texts of
// the protocol otherwise ("undefined" when it is not JSON).
void CheckResponse(const std::string& answer);

// Parses an answer into a JSON object; false when it is not one.
bool ParseAnswer(const std::string& answer, Json::Value& root);
// A member as text: missing, null, arrays and objects read as empty; other
// scalars in their JSON spelling.
std::string ReadAnswerText(const Json::Value& root, const char* member);

// Base64 (64-character lines, no final line feed) of the SHA-256 RSA
// signature of text with the encrypted private key; "undefined" on failure.
std::string SignData(const std::string& text, const std::string& privateKeyPem, const std::string& passPhrase);
