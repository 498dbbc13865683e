/*
 * Makes the Config/ tree of a program folder private, leaves the manual open, and logs each entry
 * that could not be changed.
 */
#include "deploy/StateFolder.h"

#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "platform/PrivateTree.h"

void TightenProgramState(const std::wstring& programDir) {
    const std::wstring manual = kUserManualPath;
    const std::wstring configDir = L"Config/";
    // The manual's path relative to Config/, found by cutting that prefix by its length.
    const std::vector<std::string> keepOpen{WideToUtf8(manual.substr(configDir.size()))};
    for (const std::string& entry : platform::TightenTree(WideToUtf8(programDir + L"Config"), keepOpen)) {
        LogWarnW(L"%sConfig/%s could not be made private", programDir, Utf8ToWideLenient(entry));
    }
}
