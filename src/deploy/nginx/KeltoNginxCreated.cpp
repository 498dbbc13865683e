// What a deployment into nginx creates besides the files it edits, and its
// removal by the undo: an undone deployment leaves nothing of its own behind.
#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/XmlDocument.h"
#include "deploy/nginx/KeltoNginx.h"

void KeltoNginx::RemoveCreatedEntries() {
    CXmlDocument doc;
    LoadBackupRecord(doc, false);
    // What the restored configuration names stays: it is in use again.
    std::string inForce;
    for (const NginxConfFile& f : ReadNginxConfTree(configPath, confDir)) inForce += f.asRead.Bytes();
    CreatedEntries::RemoveRecorded(doc, inForce, ConfigFolders(), L"KeltoNginx");
}

std::optional<std::string> KeltoNginx::ConfigTextInForce() {
    try {
        std::string text;
        for (const NginxConfFile& f : ReadNginxConfTree(configPath, confDir)) text += f.asRead.Bytes();
        return text;
    } catch (const std::exception& e) {
        LogWarnW(L"KeltoNginx, the configuration in force cannot be read: %s", GetExceptionText(e));
        return std::nullopt;
    }
}

UndoOutcome KeltoNginx::RestoreWeb() {
    UndoOutcome outcome = UndoOutcome::Undone;
    try {
        outcome = KeltoBase::RestoreWeb();
        if (outcome == UndoOutcome::NothingToUndo) ThrowSucceed();
        LoadConfig();
        RemoveCreatedEntries();
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
    return outcome;
}
