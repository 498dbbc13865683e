#include "app/UpdateComm.h"

#include <unistd.h>

#include "common/Communicator.h"
#include "common/CompareVersion.h"
#include "common/ExceptionEx.h"
#include "common/PathTool.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"

namespace {

// The temporary copy of the document is ours to remove, whatever happens.
struct TempFile {
    std::wstring path;
    ~TempFile() {
        if (!path.empty()) unlink(WideToUtf8(path).c_str());
    }
};

void ReadVerInfo(const std::wstring& url, const std::wstring& entryName, const std::wstring& descriptionName,
                 std::wstring& newVersion, std::wstring& description) {
    TempFile temp{CPathTool::GetTempFilePath(L"")};
    if (temp.path.empty()) ThrowEx(TEXT_UNDEFINED);
    CCommunicator::Download(url, temp.path);

    CXmlDocument doc;
    doc.LoadFile(std::wstring_view(temp.path));  // an unreadable document stays empty
    doc.Reset();
    if (!doc.FindElement(L"config") || !doc.EnterElement()) ThrowEx(TEXT_UNDEFINED);
    bool anyFile = false;
    while (doc.FindElement(L"file")) {
        anyFile = true;
        if (doc.GetAttribute(L"name") == entryName) break;
    }
    // Without a match the last file element is the current one.
    if (!anyFile || !doc.EnterElement() || !doc.FindElement(L"version")) ThrowEx(TEXT_UNDEFINED);
    std::wstring version = doc.GetAttribute(L"num");
    if (!doc.EnterElement() || !doc.FindElement(descriptionName)) ThrowEx(TEXT_UNDEFINED);
    description = doc.GetText();
    newVersion = version;
}

}  // namespace

void UpdateComm::GetVerInfo(const std::wstring& url, const std::wstring& entryName,
                            const std::wstring& descriptionName, std::wstring& newVersion,
                            std::wstring& description) {
    LogInfo("UpdateComm::GetVerInfo");
    try {
        ReadVerInfo(url, entryName, descriptionName, newVersion, description);
    } catch (const std::exception& e) {
        // The check is optional and its caller decides how much a failure
        // matters: at start-up, none.
        LogWarnW(L"UpdateComm::GetVerInfo, %s", GetExceptionText(e));
        ThrowEx(L"UpdateComm::GetVerInfo");
    }
    LogInfo("UpdateComm::GetVerInfo leave");
}

bool IsNewerVersion(const std::wstring& newVersion, const std::wstring& currentVersion) {
    return CompareVersion(newVersion, currentVersion) > 0;
}
