// What a deployment into nginx creates besides the files it edits, and its
// removal by the undo: an undone deployment leaves nothing of its own behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/PathInside.h"
#include "deploy/nginx/KeltoNginx.h"

namespace {

constexpr const wchar_t* kCreatedType = L"createEntry";

bool Exists(const std::wstring& path) {
    struct stat st {};
    std::string p = WideToUtf8(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return ::lstat(p.c_str(), &st) == 0;
}

// The record is only a file: an entry is removed only where a deployment
// creates one, in the server's configuration folders or as the domain
// check's auth/ and auth/auth.txt of a site.
bool MayRemove(const std::wstring& path, const std::vector<std::wstring>& folders) {
    if (path.empty() || path.front() != L'/' || path.find(L"/../") != std::wstring::npos) return false;
    if (path.ends_with(L"/auth/auth.txt") || path.ends_with(L"/auth/")) return true;
    std::wstring entry = path;
    while (entry.size() > 1 && entry.back() == L'/') entry.pop_back();
    return EntryStaysInsideAny(entry, folders);
}

}  // namespace

std::vector<std::wstring> KeltoNginx::ExistingEntries(const std::vector<std::wstring>& paths) {
    std::vector<std::wstring> found;
    for (const std::wstring& p : paths) {
        if (Exists(p)) found.push_back(p);
    }
    return found;
}

void KeltoNginx::NoteCreatedFolder(const std::wstring& folder, mode_t mode) {
    if (Exists(folder)) return;
    std::string p = WideToUtf8(folder);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) {
        ThrowEx(L"cannot create the folder %s: %s", folder, std::strerror(errno));
    }
    // mkdir applies the umask; the folder must be exactly what was asked.
    ::chmod(p.c_str(), mode);
    createdEntries.push_back(folder);
}

void KeltoNginx::NoteCreated(const std::vector<std::wstring>& watched, const std::vector<std::wstring>& existed) {
    for (const std::wstring& p : watched) {
        if (std::find(existed.begin(), existed.end(), p) != existed.end()) continue;
        if (std::find(createdEntries.begin(), createdEntries.end(), p) != createdEntries.end()) continue;
        if (Exists(p)) createdEntries.push_back(p);
    }
}

void KeltoNginx::RecordCreatedEntries() {
    if (createdEntries.empty()) return;
    CXmlDocument doc;
    LoadBackupRecord(doc, false);
    while (doc.FindElement()) {
    }
    for (const std::wstring& p : createdEntries) {
        if (!doc.AddElement(L"operate") || !doc.SetAttribute(L"type", kCreatedType) || !doc.SetAttribute(L"path", p)) {
            ThrowEx(L"cannot record %s in the undo record", p);
        }
    }
    ReplaceFileAtomic(WideToUtf8(BackupXmlPath()), WideToUtf8(doc.GetDocumentText()));
}

void KeltoNginx::RemoveCreatedEntries() {
    CXmlDocument doc;
    LoadBackupRecord(doc, false);
    std::vector<std::wstring> created;
    while (doc.FindElement(L"operate")) {
        if (doc.GetAttribute(L"type") == kCreatedType) created.push_back(doc.GetAttribute(L"path"));
    }
    if (created.empty()) return;
    // What the restored configuration names stays: it is in use again.
    std::string inForce;
    for (const NginxConfFile& f : ReadNginxConfTree(configPath, confDir)) inForce += f.asRead.Bytes();
    const std::vector<std::wstring> folders = ConfigFolders();
    // Files before the folders that hold them.
    std::reverse(created.begin(), created.end());
    for (const std::wstring& path : created) {
        std::string p = WideToUtf8(path);
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (!MayRemove(path, folders)) {
            LogWarnW(L"KeltoNginx::RestoreWeb, %s is not removed: a deployment does not create it there", path);
            continue;
        }
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Only an empty folder: what others put there stays.
            if (::rmdir(p.c_str()) != 0) LogInfoW(L"KeltoNginx::RestoreWeb, %s stays: %s", path, std::strerror(errno));
        } else if (S_ISREG(st.st_mode)) {
            if (inForce.find(p) != std::string::npos) continue;
            if (::unlink(p.c_str()) != 0) LogWarnW(L"KeltoNginx::RestoreWeb, cannot remove %s", path);
        }
    }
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
