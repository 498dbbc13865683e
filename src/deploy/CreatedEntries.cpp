#include "deploy/CreatedEntries.h"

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

namespace {

constexpr const wchar_t* kCreatedType = L"createEntry";

std::string WithoutSlash(const std::wstring& path) {
    std::string p = WideToUtf8(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool Exists(const std::wstring& path) {
    struct stat st {};
    return ::lstat(WithoutSlash(path).c_str(), &st) == 0;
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

std::vector<std::wstring> ExistingEntries(const std::vector<std::wstring>& paths) {
    std::vector<std::wstring> found;
    for (const std::wstring& p : paths) {
        if (Exists(p)) found.push_back(p);
    }
    return found;
}

void MakeCreatedFolder(const std::wstring& folder, mode_t mode, std::vector<std::wstring>& created) {
    if (Exists(folder)) return;
    const std::string p = WithoutSlash(folder);
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) {
        ThrowEx(L"cannot create the folder %s: %s", folder, std::strerror(errno));
    }
    // mkdir applies the umask; the folder must be exactly what was asked.
    ::chmod(p.c_str(), mode);
    created.push_back(folder);
}

void NoteCreated(const std::vector<std::wstring>& watched, const std::vector<std::wstring>& existed,
                 std::vector<std::wstring>& created) {
    for (const std::wstring& p : watched) {
        if (std::find(existed.begin(), existed.end(), p) != existed.end()) continue;
        if (std::find(created.begin(), created.end(), p) != created.end()) continue;
        if (Exists(p)) created.push_back(p);
    }
}

void RecordCreatedEntries(CXmlDocument& doc, const std::wstring& path, const std::vector<std::wstring>& created) {
    if (created.empty()) return;
    while (doc.FindElement()) {
    }
    for (const std::wstring& p : created) {
        if (!doc.AddElement(L"operate") || !doc.SetAttribute(L"type", kCreatedType) || !doc.SetAttribute(L"path", p)) {
            ThrowEx(L"cannot record %s in the undo record", p);
        }
    }
    ReplaceFileAtomic(WideToUtf8(path), WideToUtf8(doc.GetDocumentText()));
}

std::vector<std::wstring> CreatedEntriesIn(CXmlDocument& doc) {
    std::vector<std::wstring> created;
    while (doc.FindElement(L"operate")) {
        if (doc.GetAttribute(L"type") == kCreatedType) created.push_back(doc.GetAttribute(L"path"));
    }
    return created;
}

void RemoveCreatedEntries(std::vector<std::wstring> created, const std::string& inForce,
                          const std::vector<std::wstring>& folders, const wchar_t* who) {
    // Files before the folders that hold them.
    std::reverse(created.begin(), created.end());
    for (const std::wstring& path : created) {
        const std::string p = WithoutSlash(path);
        if (!MayRemove(path, folders)) {
            LogWarnW(L"%s, %s is not removed: a deployment does not create it there", who, path);
            continue;
        }
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Only an empty folder: what others put there stays.
            if (::rmdir(p.c_str()) != 0) LogInfoW(L"%s, %s stays: %s", who, path, std::strerror(errno));
        } else if (S_ISREG(st.st_mode)) {
            if (inForce.find(p) != std::string::npos) continue;
            if (::unlink(p.c_str()) != 0) LogWarnW(L"%s, cannot remove %s", who, path);
        }
    }
}
