// Backup of the server's configuration files before a deployment changes
// them, the undo record Backup.xml, and the undo itself.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/KeltoBase.h"
#include "deploy/PathInside.h"
#include "platform/NamedLock.h"

namespace fs = std::filesystem;

namespace {

std::wstring FileNameOf(const std::wstring& path) {
    std::wstring::size_type sep = path.find_last_of(L"/\\");
    return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

// A copy never replaces an earlier one: the first deployment's copy is the
// only one that holds the server's original configuration.
std::wstring FreeBackupPath(const std::wstring& dir, const std::wstring& name) {
    std::wstring candidate = dir + name;
    std::error_code ec;
    for (int n = 1; fs::symlink_status(WideToUtf8(candidate), ec).type() != fs::file_type::not_found; ++n) {
        candidate = dir + name + L"." + std::to_wstring(n);
    }
    return candidate;
}

}  // namespace

std::vector<std::wstring> KeltoBase::ConfigFolders() const { return {webRoot}; }

void KeltoBase::LoadBackupRecord(CXmlDocument& doc, bool startAfresh) {
    const std::wstring path = BackupXmlPath();
    const std::string narrow = WideToUtf8(path);
    std::wstring problem;
    struct stat st {};
    const bool exists = ::lstat(narrow.c_str(), &st) == 0;
    if (!doc.LoadFile(path)) {
        problem = doc.Result.empty() ? std::wstring(L"not well-formed") : doc.Result;
    } else if (!doc.FindElement(L"config") || !doc.EnterElement()) {
        problem = L"no root element \"config\"";
    } else {
        return;
    }
    // Installed with the program: a missing record is a broken installation.
    if (!exists) {
        LogErrorW(L"KeltoBase, cannot load %s: %s", path, problem);
        ThrowEx(TEXT_UNDEFINED);
    }
    if (!startAfresh) {
        LogErrorW(L"KeltoBase, %s is damaged: %s", path, problem);
        ThrowEx(L"%s is damaged (%s); nothing was restored", path, problem);
    }
    // A new deployment replaces every entry anyway; the damaged record is
    // kept beside it for whoever wants to look.
    const std::string kept = narrow + ".damaged";
    if (::rename(narrow.c_str(), kept.c_str()) != 0) {
        LogErrorW(L"KeltoBase, %s is damaged (%s) and cannot be set aside", path, problem);
        ThrowEx(L"%s is damaged (%s)", path, problem);
    }
    LogWarnW(L"KeltoBase, %s was damaged (%s); kept as %s, a new record begins", path, problem,
             Utf8ToWideLenient(kept));
    if (!doc.SetText(L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n</config>\n") ||
        !doc.FindElement(L"config") || !doc.EnterElement()) {
        ThrowEx(TEXT_UNDEFINED);
    }
}

std::vector<std::wstring> KeltoBase::RestoreBackupFiles(std::vector<std::wstring>& refused) {
    CXmlDocument doc;
    LoadBackupRecord(doc, false);
    const std::wstring backupDir = BackupDir();
    std::vector<std::wstring> restored;
    while (doc.FindElement(L"operate")) {
        if (doc.GetAttribute(L"type") != L"modifyFile") continue;
        const std::wstring source = doc.GetAttribute(L"srcFilePath");
        const std::wstring backup = doc.GetAttribute(L"bakFilePath");
        // The record is only a file: it may not send a copy anywhere but
        // into this server's own folder.
        if (!StaysInside(backup, backupDir) || !StaysInsideAny(source, ConfigFolders())) {
            LogWarnW(L"KeltoBase::RestoreWeb, refused entry %s <- %s", source, backup);
            refused.push_back(source);
            continue;
        }
        std::string bytes;
        const std::string bak = WideToUtf8(backup);
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(bak, ec)) || !ReadFileBytes(bak, bytes)) {
            LogWarnW(L"KeltoBase::RestoreWeb, no backup copy %s", backup);
            continue;
        }
        try {
            ReplaceFileAtomic(WideToUtf8(source), bytes);
            restored.push_back(backup);
        } catch (const std::exception& e) {
            LogWarnW(L"KeltoBase::RestoreWeb, %s", GetExceptionText(e));
        }
    }
    return restored;
}

void KeltoBase::CopyToBackupDir(BackupFileMap& files) {
    const std::wstring dir = BackupDir();
    std::vector<std::wstring> made;
    try {
        for (auto& [source, backup] : files) {
            backup = FreeBackupPath(dir, FileNameOf(source));
            std::string bytes;
            struct stat st {};
            const std::string src = WideToUtf8(source);
            if (::stat(src.c_str(), &st) != 0 || !ReadFileBytes(src, bytes)) {
                LogErrorW(L"KeltoBase::CopyToBackupDir, cannot read %s", source);
                ThrowEx(TEXT_UNDEFINED);
            }
            try {
                ReplaceFileAtomic(WideToUtf8(backup), bytes, st.st_mode & 07777);
            } catch (const std::exception& e) {
                LogErrorW(L"KeltoBase::CopyToBackupDir, %s", GetExceptionText(e));
                ThrowEx(TEXT_UNDEFINED);
            }
            made.push_back(backup);
        }
    } catch (...) {
        // Copies that no record names would only confuse a later look.
        std::error_code ec;
        for (const std::wstring& m : made) fs::remove(WideToUtf8(m), ec);
        throw;
    }
}

void KeltoBase::BackupWebConfig(BackupFileMap& files) {
    try {
        LogTraceW(L"KeltoBase::BackupWebConfig");
        const std::wstring xmlPath = BackupXmlPath();
        CXmlDocument doc;
        LoadBackupRecord(doc, true);

        // A configuration file linked to one outside the server's folder
        // would have that other file edited: refused before anything changes.
        for (const auto& entry : files) {
            if (!StaysInsideAny(entry.first, ConfigFolders())) {
                LogErrorW(L"KeltoBase::BackupWebConfig, %s leads outside %s", entry.first, webRoot);
                ThrowEx(kTextOutsideTree, entry.first);
            }
        }

        // Only the last deployment is described.
        while (doc.FindElement(L"operate")) doc.RemoveElement();
        doc.ResetCurrent();
        while (doc.FindElement()) {
        }

        CopyToBackupDir(files);
        try {
            for (const auto& [source, backup] : files) {
                if (!doc.AddElement(L"operate") || !doc.SetAttribute(L"type", L"modifyFile") ||
                    !doc.SetAttribute(L"srcFilePath", source) || !doc.SetAttribute(L"bakFilePath", backup)) {
                    ThrowEx(TEXT_UNDEFINED);
                }
            }
            ReplaceFileAtomic(WideToUtf8(xmlPath), WideToUtf8(doc.GetDocumentText()));
        } catch (const std::exception& e) {
            LogErrorW(L"KeltoBase::BackupWebConfig, %s", GetExceptionText(e));
            std::error_code ec;
            for (const auto& entry : files) fs::remove(WideToUtf8(entry.second), ec);
            ThrowEx(TEXT_UNDEFINED);
        }
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoBase::RestoreWeb() {
    try {
        LogTraceW(L"KeltoBase::RestoreWeb");
        const std::unique_ptr<platform::NamedLock> lock = TakeDeploymentLock();
        {
            // Fails with the file's name when the record is damaged.
            CXmlDocument doc;
            LoadBackupRecord(doc, false);
        }
        // Copies go only once the server runs on the restored files, so a
        // failed restart can be undone again.
        std::vector<std::wstring> refused;
        const std::vector<std::wstring> restored = RestoreBackupFiles(refused);
        ApplyConfig();
        for (const std::wstring& copy : restored) {
            std::error_code ec;
            fs::remove(WideToUtf8(copy), ec);
        }
        std::wstring recorded;
        bool running = false;
        if (ReadDeploymentRecord(recorded, running) && running) MarkDeployment(false);
        // An entry that could not be put back leaves that file as the
        // deployment made it: the undo did not do its job.
        if (!refused.empty()) ThrowEx(kTextOutsideTree, refused.front());
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}
