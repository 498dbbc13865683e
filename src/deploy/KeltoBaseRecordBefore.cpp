// The undo record of the last deployment that succeeded, kept while a new
// run replaces it: a run that fails, is refused or is cut short puts it back,
// so that the undo still goes back to before that deployment.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/CreatedEntries.h"
#include "deploy/KeltoBase.h"
#include "deploy/PathInside.h"

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kRecordName = L"Backup.xml";

std::wstring FileNameOf(const std::wstring& path) { return path.substr(path.find_last_of(L'/') + 1); }

// The copies a record names, in the backup folder.
std::vector<std::wstring> CopiesNamed(CXmlDocument& doc, const std::wstring& backupDir) {
    std::vector<std::wstring> copies;
    for (const wchar_t* tag : {L"operate", L"recordBefore"}) {
        doc.ResetCurrent();
        while (doc.FindElement(tag)) {
            const std::wstring copy = doc.GetAttribute(L"bakFilePath");
            if (!copy.empty() && StaysInside(copy, backupDir) && copy.find(L'/', backupDir.size()) == std::wstring::npos)
                copies.push_back(copy);
        }
    }
    doc.ResetCurrent();
    return copies;
}

// A regular file's bytes and mode; false for anything else.
bool ReadRegular(const std::wstring& path, std::string& bytes, mode_t& mode) {
    struct stat st {};
    if (::lstat(WideToUtf8(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    mode = st.st_mode & 07777;
    return ReadFileBytes(path, bytes);
}

bool LoadRecordText(CXmlDocument& doc, const std::string& bytes) {
    return doc.SetText(Utf8ToWideLenient(bytes)) && doc.FindElement(L"config") && doc.EnterElement();
}

}  // namespace

// Beside the backup folder, not in it: the certificate sets only the kept
// record names go once the run has succeeded, like any the backup no longer
// names.
std::wstring KeltoBase::RecordBeforeDir() { return RecordBeforeDirOf(BackupDir()); }

std::wstring KeltoBase::RecordBeforeDirOf(const std::wstring& backupDir) {
    static constexpr std::wstring_view kBackup = L"Config/Backup/";
    if (backupDir.size() < kBackup.size() || backupDir.compare(backupDir.size() - kBackup.size(), kBackup.size(), kBackup) != 0)
        return {};
    return backupDir.substr(0, backupDir.size() - kBackup.size()) + L"Config/BackupBefore/";
}

void KeltoBase::CarryOverRunEntries(CXmlDocument& now, CXmlDocument& was) { CreatedEntries::CarryOver(now, was); }

void KeltoBase::KeepRecordBefore() {
    const std::wstring dir = RecordBeforeDir();
    const std::string narrowDir = WideToUtf8(dir);
    // Whatever an earlier run left there is stale: it is replaced whole.
    std::error_code ec;
    fs::remove_all(narrowDir, ec);
    if (ec) ThrowEx(L"cannot clear %s: %s", dir, Utf8ToWideLenient(ec.message()));
    std::string record;
    mode_t mode = 0600;
    // Nothing to keep without an installed record (MarkDeployment says so).
    if (!ReadRegular(BackupXmlPath(), record, mode)) return;
    if (::mkdir(narrowDir.c_str(), 0700) != 0) ThrowEx(L"cannot create %s: %s", dir, std::strerror(errno));
    CXmlDocument doc;
    if (LoadRecordText(doc, record)) {
        for (const std::wstring& copy : CopiesNamed(doc, BackupDir())) {
            std::string bytes;
            mode_t copyMode = 0600;
            if (!ReadRegular(copy, bytes, copyMode)) continue;
            ReplaceSecretFileAtomic(WideToUtf8(dir + FileNameOf(copy)), bytes);
        }
    }
    // Last: a record kept here means its copies are here too.
    ReplaceSecretFileAtomic(WideToUtf8(dir + kRecordName), record);
}

void KeltoBase::ReturnToRecordBefore() noexcept {
    try {
        const std::wstring dir = RecordBeforeDir();
        const std::wstring backupDir = BackupDir();
        std::string saved;
        mode_t mode = 0600;
        if (!ReadRegular(dir + kRecordName, saved, mode)) {
            LogWarnW(L"KeltoBase, no record from before this run in %s; the undo record stays as it is", dir);
            return;
        }
        CXmlDocument was;
        CXmlDocument now;
        if (!LoadRecordText(was, saved)) ThrowEx(L"%s%s is damaged", dir, kRecordName);
        const bool nowRead = now.LoadFile(BackupXmlPath()) && now.FindElement(L"config") && now.EnterElement();
        std::vector<std::wstring> newCopies;
        if (nowRead) {
            newCopies = CopiesNamed(now, backupDir);
            // What this run made in the server's tree is removed by the undo
            // all the same.
            CarryOverRunEntries(now, was);
        }
        std::vector<std::wstring> restored;
        for (const std::wstring& copy : CopiesNamed(was, backupDir)) {
            std::string bytes;
            mode_t copyMode = 0600;
            if (!ReadRegular(dir + FileNameOf(copy), bytes, copyMode)) continue;
            ReplaceSecretFileAtomic(WideToUtf8(copy), bytes);
            restored.push_back(copy);
        }
        ReplaceSecretFileAtomic(WideToUtf8(BackupXmlPath()), WideToUtf8Lenient(was.GetDocumentText()));
        // A copy of this run under a name the old record gives a copy it
        // lacked would pass for that one: it goes too.
        std::error_code ec;
        for (const std::wstring& copy : newCopies) {
            if (std::find(restored.begin(), restored.end(), copy) == restored.end()) fs::remove(WideToUtf8(copy), ec);
        }
        fs::remove_all(WideToUtf8(dir), ec);
        LogInfoW(L"KeltoBase, the undo record of the last deployment that succeeded is in force again");
    } catch (const std::exception& e) {
        LogErrorW(L"KeltoBase, the undo record from before this run could not be put back: %s", GetExceptionText(e));
    }
}

void KeltoBase::DropRecordBefore() noexcept {
    std::error_code ec;
    fs::remove_all(WideToUtf8(RecordBeforeDir()), ec);
    if (ec) LogWarnW(L"KeltoBase, cannot remove %s: %s", RecordBeforeDir(), Utf8ToWideLenient(ec.message()));
}
