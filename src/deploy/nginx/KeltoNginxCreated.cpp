// What a deployment into nginx creates besides the files it edits, and its
// removal by the undo: an undone deployment leaves nothing of its own behind.
#include "common/ExceptionEx.h"
#include "common/XmlDocument.h"
#include "deploy/CreatedEntries.h"
#include "deploy/nginx/KeltoNginx.h"

void KeltoNginx::RecordCreatedEntries() {
    if (createdEntries.empty()) return;
    CXmlDocument doc;
    LoadBackupRecord(doc, false);
    ::RecordCreatedEntries(doc, BackupXmlPath(), createdEntries);
}

void KeltoNginx::RemoveCreatedEntries() {
    CXmlDocument doc;
    LoadBackupRecord(doc, false);
    std::vector<std::wstring> created = CreatedEntriesIn(doc);
    if (created.empty()) return;
    // What the restored configuration names stays: it is in use again.
    std::string inForce;
    for (const NginxConfFile& f : ReadNginxConfTree(configPath, confDir)) inForce += f.asRead.Bytes();
    ::RemoveCreatedEntries(std::move(created), inForce, ConfigFolders(), L"KeltoNginx::RestoreWeb");
}

void KeltoNginx::RestoreWeb() {
    try {
        KeltoBase::RestoreWeb();
        LoadConfig();
        RemoveCreatedEntries();
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}
