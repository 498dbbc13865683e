#include "app/UsageStatClient.h"

#include <json/value.h>
#include <sys/stat.h>

#include "app/JsonMessage.h"
#include "app/RunningProgram.h"
#include "common/Communicator.h"
#include "common/PathTool.h"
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

}  // namespace

UsageStatClient::UsageStatClient(std::wstring url) : m_url(std::move(url)) { Init(); }

UsageStatClient::~UsageStatClient() = default;

void UsageStatClient::Init() {
    RunningProgramInfo info = ReadRunningProgramInfo();
    m_version = std::move(info.version);
    m_productName = std::move(info.productName);
}

bool UsageStatClient::CollectProductInfo(std::map<std::string, std::string>& info) {
    m_stateDocument = std::make_unique<CXmlDocument>();
    Init();
    const std::wstring folder = CPathTool::GetModuleDir() + L"Config";
    m_stateFilePath = folder + L"/User.xml";
    if (!IsDirectory(folder)) CPathTool::CreateDirectories(folder);
    if (!Exists(m_stateFilePath)) CreateUserXml();

    std::wstring text;
    CXmlDocument::ReadFileText(std::wstring_view(m_stateFilePath), text);
    m_stateDocument->SetText(text);
    m_stateDocument->Parse();
    GoToConfig();
    if (!m_stateDocument->FindElement(L"product")) return false;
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
    CollectProductInfo(info);
    if (info.empty()) return true;
    Json::Value message;
    message["type"] = "userStatReq";
    message["platform"] = "windows";
    for (const auto& [key, value] : info) message[key] = value;
    const bool sent = Send(WriteJsonMessage(message), "userStatResp");
    if (sent) SaveProductInfo();
    return sent;
}

bool UsageStatClient::SendUserAction(int count, const std::string& action) {
    Init();
    Json::Value message;
    message["type"] = "userActionReq";
    message["product"] = JsonText(m_productName);
    message["action"] = JsonTextFromBytes(action);
    message["actionCnt"] = std::to_string(count);
    return Send(WriteJsonMessage(message), "userActionResp");
}

bool UsageStatClient::Send(const std::string& request, const std::string& expectedType) {
    try {
        CheckReply(Post(request), expectedType);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string UsageStatClient::Post(const std::string& request) {
    std::string answer;
    try {
        CCommunicator communicator(m_url);
        communicator.Post(answer, request);
    } catch (const std::exception&) {
        answer.clear();
    }
    return answer;
}

void UsageStatClient::CheckReply(const std::string& answer, const std::string& expectedType) {
    CheckJsonReplyType(answer, expectedType);
}
