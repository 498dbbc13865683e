#pragma once
// The feedback message (msgReq) and its answer (msgResp).
#include <string>

struct FeedbackFields {
    std::wstring product;
    std::wstring version;
    std::string logInfo;  // error lines of the run log, as the file holds them
    std::string msgType;  // "bug", "advice" or "null"
    std::wstring contact;
    std::wstring desc;
};

// The request body: a JSON object of strings, UTF-8.
std::string BuildFeedbackRequest(const FeedbackFields& fields);

// Returns when the answer's type is "msgResp"; throws "undefined" or
// "type: <type>, message: <msg>" otherwise.
void CheckSubmitReply(const std::string& answer);

enum class SubmitOutcome { Succeeded, CommunicationFailed, Failed };

// Posts the body to the feedback endpoint and checks the answer. A failure is
// written to the run log; the outcome tells which text the user should see.
SubmitOutcome SubmitFeedback(const std::wstring& url, const std::string& body);
