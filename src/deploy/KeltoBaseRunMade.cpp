// What a run that does not succeed made in the server's tree: the
// certificate folder and files, module links, a keystore. Once the
// configuration from before is in force again, none of it is in use, and an
// administrator must find the server's folders as they were.
#include <optional>
#include <string>
#include <vector>

#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/CreatedEntries.h"
#include "deploy/KeltoBase.h"
#include "deploy/WrittenFiles.h"

void KeltoBase::RemoveWhatFailedRunMade() noexcept {
    std::vector<std::wstring> folders;  // empty: the server's configuration folders
    try {
        if (!RunCreatedEntries()) return;
        std::wstring recorded;
        bool running = false;
        if (ReadDeploymentRecord(recorded, running) && running) {
            // The files from before could not be put back (or the record not
            // switched back, on a full disk): the configuration in force may
            // still need what this run made (a module link), and the repair
            // needs it. Only the certificate set goes, save the files that
            // configuration names: left, it would push the next run's set to
            // another name.
            const std::wstring certFolder = CertFolder();
            if (certFolder.empty()) {
                LogWarnW(L"KeltoBase, what this run made stays until its interrupted deployment is repaired");
                return;
            }
            folders = {certFolder.substr(0, certFolder.rfind(L'/', certFolder.size() - 2) + 1)};
        }
    } catch (const std::exception& e) {
        LogWarnW(L"KeltoBase, what this run made stays: %s", GetExceptionText(e));
        return;
    }
    RemoveRunMadeFromTree(folders);
}

void KeltoBase::RemoveRunMadeFromTree(std::vector<std::wstring> folders) noexcept {
    try {
        CreatedEntries* made = RunCreatedEntries();
        if (!made) return;
        if (folders.empty()) folders = ConfigFolders();
        const std::optional<std::string> inForce = ConfigTextInForce();
        if (!inForce) {
            LogWarnW(L"KeltoBase, what this run made stays: the configuration in force cannot be read");
            return;
        }
        const std::vector<std::wstring> removed = made->RemoveMade(*inForce, folders, L"KeltoBase");
        if (removed.empty()) return;
        std::vector<std::string> paths;
        for (const std::wstring& p : removed) {
            LogInfoW(L"KeltoBase, %s made by this run is removed", p);
            paths.push_back(WideToUtf8(p));
        }
        WrittenFiles(WideToUtf8(WrittenFilesPath())).Forget(paths);
        // Gone now, they leave the undo record in force (and are not carried
        // over into the one a failed run puts back).
        CXmlDocument doc;
        LoadBackupRecord(doc, false);
        CreatedEntries::Forget(doc, removed);
        ReplaceSecretFileAtomic(WideToUtf8(BackupXmlPath()), WideToUtf8Lenient(doc.GetDocumentText()));
    } catch (const std::exception& e) {
        LogWarnW(L"KeltoBase, what this run made stays: %s", GetExceptionText(e));
    }
}
