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

std::string Narrow(const std::wstring& path) {
    std::string p = WideToUtf8(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool Exists(const std::wstring& path) {
    struct stat st {};
    return ::lstat(Narrow(path).c_str(), &st) == 0;
}

// The record is only a file: an entry is removed only where a deployment
// creates one, in the server's configuration folders.
bool MayRemove(const std::wstring& path, const std::vector<std::wstring>& folders) {
    if (path.empty() || path.front() != L'/' || path.find(L"/../") != std::wstring::npos) return false;
    std::wstring entry = path;
    while (entry.size() > 1 && entry.back() == L'/') entry.pop_back();
    return EntryStaysInsideAny(entry, folders);
}

}  // namespace

std::vector<std::wstring> CreatedEntries::Existing(const std::vector<std::wstring>& paths) {
    std::vector<std::wstring> found;
    for (const std::wstring& p : paths) {
        if (Exists(p)) found.push_back(p);
    }
    return found;
}

void CreatedEntries::Clear() {
    entries_.clear();
    watched_.clear();
    existed_.clear();
    recorded_ = 0;
}

void CreatedEntries::Watch(std::vector<std::wstring> files, const std::function<void()>& step) {
    Clear();
    watched_ = std::move(files);
    existed_ = Existing(watched_);
    try {
        step();
    } catch (...) {
        NoteWatched();
        throw;
    }
}

void CreatedEntries::NoteWatched() { Note(watched_, existed_); }

void CreatedEntries::CreateFolder(const std::wstring& folder, mode_t mode) {
    if (Exists(folder)) return;
    const std::string p = Narrow(folder);
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) {
        ThrowEx(L"cannot create the folder %s: %s", folder, std::strerror(errno));
    }
    // mkdir applies the umask; the folder must be exactly what was asked.
    ::chmod(p.c_str(), mode);
    entries_.push_back(folder);
}

void CreatedEntries::Note(const std::vector<std::wstring>& watched, const std::vector<std::wstring>& existed) {
    for (const std::wstring& p : watched) {
        if (std::find(existed.begin(), existed.end(), p) != existed.end()) continue;
        if (Exists(p)) Add(p);
    }
}

void CreatedEntries::Add(const std::wstring& path) {
    if (std::find(entries_.begin(), entries_.end(), path) == entries_.end()) entries_.push_back(path);
}

void CreatedEntries::Record(CXmlDocument& doc, const std::wstring& recordPath) {
    while (doc.FindElement()) {
    }
    for (; recorded_ < entries_.size(); ++recorded_) {
        const std::wstring& p = entries_[recorded_];
        if (!doc.AddElement(L"operate") || !doc.SetAttribute(L"type", kCreatedType) || !doc.SetAttribute(L"path", p)) {
            ThrowEx(L"cannot record %s in the undo record", p);
        }
    }
    ReplaceSecretFileAtomic(WideToUtf8(recordPath), WideToUtf8(doc.GetDocumentText()));
}

void CreatedEntries::CarryOver(CXmlDocument& from, CXmlDocument& to) {
    std::vector<std::wstring> listed;
    to.ResetCurrent();
    while (to.FindElement(L"operate")) {
        if (to.GetAttribute(L"type") == kCreatedType) listed.push_back(to.GetAttribute(L"path"));
    }
    while (to.FindElement()) {
    }
    while (from.FindElement(L"operate")) {
        if (from.GetAttribute(L"type") != kCreatedType) continue;
        const std::wstring p = from.GetAttribute(L"path");
        if (std::find(listed.begin(), listed.end(), p) != listed.end()) continue;
        if (!to.AddElement(L"operate") || !to.SetAttribute(L"type", kCreatedType) || !to.SetAttribute(L"path", p)) {
            ThrowEx(L"cannot record %s in the undo record", p);
        }
        listed.push_back(p);
    }
}

std::vector<std::wstring> CreatedEntries::RemoveRecorded(CXmlDocument& doc, const std::string& inForce,
                                    const std::vector<std::wstring>& folders, const wchar_t* who) {
    std::vector<std::wstring> created;
    while (doc.FindElement(L"operate")) {
        if (doc.GetAttribute(L"type") == kCreatedType) created.push_back(doc.GetAttribute(L"path"));
    }
    std::vector<std::wstring> links;
    // Files before the folders that hold them.
    std::reverse(created.begin(), created.end());
    for (const std::wstring& path : created) {
        const std::string p = Narrow(path);
        if (!MayRemove(path, folders)) {
            LogWarnW(L"%s::RestoreWeb, %s is not removed: a deployment does not create it there", who, path);
            continue;
        }
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Only an empty folder: what others put there stays.
            if (::rmdir(p.c_str()) != 0) LogInfoW(L"%s::RestoreWeb, %s stays: %s", who, path, std::strerror(errno));
        } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            if (S_ISREG(st.st_mode) && inForce.find(p) != std::string::npos) continue;
            if (::unlink(p.c_str()) != 0) LogWarnW(L"%s::RestoreWeb, cannot remove %s", who, path);
            else if (S_ISLNK(st.st_mode)) links.push_back(path);
        }
    }
    return links;
}
