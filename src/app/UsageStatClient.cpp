/*
 * Sends usage reports as JSON posts to the address given at construction. A product report goes
 * out only when the product name or version recorded in Config/User.xml differs from the running
 * program's, and the new pair is written back only after the server has answered. A user-action
 * report goes out on every call. Both kinds pass through Send, which checks the reply's type and
 * reports each failure or success to one OutageLog shared by every client in the process.
 */
#include "app/UsageStatClient.h"

#include <json/value.h>
#include <sys/stat.h>

#include <mutex>

#include "app/JsonMessage.h"
#include "app/RunningProgram.h"
#include "common/Communicator.h"
#include "common/ExceptionEx.h"
#include "common/PathTool.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"

namespace {

bool IsDirectory(const std::wstring& path) {
    struct stat st {};
    return stat(WideToUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::wstring& path) {
    struct stat st {};
    return stat(WideToUtf8(path).c_str(), &st) == 0;
}

// Whether the log last told of the endpoint failing. Reports go out every few
// seconds on their own: logging each failure would fill the log during an
// outage, and with it the error lines a feedback report carries. So the log
// hears of the first failure and of the first success after it.
class OutageLog {
public:
    void Failed(const std::wstring& url, const std::string& why) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failing) return;
        m_failing = true;
        LogWarnW(L"usage statistics, %s fails: %s; no more is logged until it answers", url, why);
    }
    void Answered(const std::wstring& url) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_failing) return;
        m_failing = false;
        LogInfoW(L"usage statistics, %s answers again", url);
    }

private:
    std::mutex m_mutex;
    bool m_failing = false;
};

// A function-local static, so one outage state is shared by every client and built on first use.
OutageLog& Outage() {
    static OutageLog log;
    return log;
}

}  // namespace

UsageStatClient::UsageStatClient(std::wstring url) : m_url(std::move(url)) { Init(); }

UsageStatClient::~UsageStatClient() = default;

// Re-read on each report so that the name and version always describe the program running now.
void UsageStatClient::Init() {
    RunningProgramInfo info = ReadRunningProgramInfo();
    m_version = std::move(info.version);
    m_productName = std::move(info.productName);
}

bool UsageStatClient::CollectProductInfo(std::map<std::string, std::string>& info) {
    // A fresh document on each call. SaveProductInfo works on this one, so it must come after
    // CollectProductInfo.
    m_stateDocument = std::make_unique<CXmlDocument>();
    Init();
    const std::wstring folder = CPathTool::GetModuleDir() + L"Config";
    m_stateFilePath = folder + L"/User.xml";
    if (!IsDirectory(folder)) CPathTool::CreateDirectories(folder);
    // A new User.xml records no product name or version yet, so the next report carries the
    // current ones.
    if (!Exists(m_stateFilePath)) CreateUserXml();

    std::wstring text;
    CXmlDocument::ReadFileText(std::wstring_view(m_stateFilePath), text);
    m_stateDocument->SetText(text);
    m_stateDocument->Parse();
    GoToConfig();
    // False when the file has no product element. info then stays empty and nothing is reported.
    if (!m_stateDocument->FindElement(L"product")) return false;
    // A match means this name and version were already reported, so info is left empty.
    if (m_stateDocument->GetAttribute(L"version") == m_version &&
        m_stateDocument->GetAttribute(L"name") == m_productName)
        return true;
    info["product"] = JsonText(m_productName);
    info["version"] = JsonText(m_version);
    return true;
}

void UsageStatClient::CreateUserXml() {
    CXmlDocument& doc = *m_stateDocument;
    doc.SetText(L"<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n");
    doc.AddElement(L"config");
    doc.EnterElement();
    doc.AddElement(L"product");
    doc.SetAttribute(L"name", L"");
    doc.SetAttribute(L"version", L"");
    CXmlDocument::WriteFileText(doc.GetDocumentText(), nullptr, std::wstring_view(m_stateFilePath));
}

// Without a config element, the cursor stays at the document's top level.
void UsageStatClient::GoToConfig() {
    m_stateDocument->Reset();
    if (m_stateDocument->FindElement(L"config")) m_stateDocument->EnterElement();
}

void UsageStatClient::SaveProductInfo() {
    GoToConfig();
    if (!m_stateDocument->FindElement(L"product")) return;
    m_stateDocument->SetAttribute(L"name", m_productName);
    m_stateDocument->SetAttribute(L"version", m_version);
    CXmlDocument::WriteFileText(m_stateDocument->GetDocumentText(), nullptr, std::wstring_view(m_stateFilePath));
}

bool UsageStatClient::SendUserStat() {
    std::map<std::string, std::string> info;
    // The return value is not needed: an empty info stands for both "nothing new" and "unreadable
    // file".
    CollectProductInfo(info);
    if (info.empty()) return true;
    Json::Value message;
    message["type"] = "userStatReq";
    message["platform"] = "windows";
    for (const auto& [key, value] : info) message[key] = value;
    const bool sent = Send(WriteJsonMessage(message), "userStatResp");
    // The file is updated only after an answer, so a failed report is tried again on the next
    // call.
    if (sent) SaveProductInfo();
    return sent;
}

bool UsageStatClient::SendUserAction(int count, const std::string& action) {
    Init();
    Json::Value message;
    message["type"] = "userActionReq";
    message["product"] = JsonText(m_productName);
    message["action"] = JsonTextFromBytes(action);
    // The count is sent as a string, not a JSON number.
    message["actionCnt"] = std::to_string(count);
    return Send(WriteJsonMessage(message), "userActionResp");
}

bool UsageStatClient::Send(const std::string& request, const std::string& expectedType) {
    // An empty address is how reporting is turned off.
    if (m_url.empty()) return false;
    std::string answer, why;
    // A failed post leaves its reason in why. A reply of the wrong type throws, and its text
    // becomes why.
    if (CCommunicator(m_url).TryPost(answer, request, why)) {
        try {
            CheckJsonReplyType(answer, expectedType);
            Outage().Answered(m_url);
            return true;
        } catch (const std::exception& e) {
            why = WideToUtf8(GetExceptionText(e));
        }
    }
    Outage().Failed(m_url, why);
    return false;
}
