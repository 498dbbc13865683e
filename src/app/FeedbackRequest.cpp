/*
 * Builds the feedback request as a JSON object of type msgReq, with fixed type and platform
 * fields, and posts it. SubmitFeedback ends every path in its catch: a msgResp answer leads to
 * ThrowSucceed, and IsSucceed turns that exception into Succeeded. Any other exception is logged,
 * and gives CommunicationFailed only when its text equals TEXT_COMMUNICATION_FAILED.
 */
#include "app/FeedbackRequest.h"

#include <json/value.h>

#include "app/JsonMessage.h"
#include "common/Communicator.h"
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"

std::string BuildFeedbackRequest(const FeedbackFields& fields) {
    Json::Value message;
    message["type"] = "msgReq";
    message["product"] = JsonText(fields.product);
    message["version"] = JsonText(fields.version);
    // The log lines are held as bytes, not wide text, so they go through JsonTextFromBytes instead
    // of JsonText.
    message["loginfo"] = JsonTextFromBytes(fields.logInfo);
    message["msgType"] = fields.msgType;
    message["contact"] = JsonText(fields.contact);
    message["desc"] = JsonText(fields.desc);
    message["platform"] = "windows";
    return WriteJsonMessage(message);
}

void CheckSubmitReply(const std::string& answer) { CheckJsonReplyType(answer, "msgResp"); }

SubmitOutcome SubmitFeedback(const std::wstring& url, const std::string& body) {
    try {
        std::string answer;
        CCommunicator communicator(url);
        communicator.Post(answer, body);
        CheckSubmitReply(answer);
        ThrowSucceed();
    } catch (const std::exception& e) {
        if (IsSucceed(e)) return SubmitOutcome::Succeeded;
        const std::wstring why = GetExceptionText(e);
        LogErrorW(L"%s : %s", L"FeedBackWnd::Submit", why);
        return why == TEXT_COMMUNICATION_FAILED ? SubmitOutcome::CommunicationFailed : SubmitOutcome::Failed;
    }
}
