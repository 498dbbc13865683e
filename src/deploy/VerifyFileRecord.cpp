#include "deploy/VerifyFileRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cert/CertTrace.h"
#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "platform/DigestHex.h"
#include "platform/TreeFile.h"
#include "platform/TrustedProgram.h"
#include "platform/UniqueFd.h"

namespace {

constexpr const wchar_t* kRecordName = L"VerifyFiles.xml";
// The proof is a signature in Base64: a larger file is not ours.
constexpr off_t kMaxProofBytes = 64 * 1024;

std::string Narrow(const std::wstring& path) {
    std::string p = WideToUtf8(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string DigestOf(const std::string& bytes) { return platform::Sha256Hex(bytes.data(), bytes.size()); }

enum class Removal { Done, NotOurs, Failed };

// The file at path, opened below the site's folder without following a link
// on the way, goes only while it holds what we wrote.
Removal RemoveFileIfUnchanged(const std::wstring& path, const std::string& sha256) {
    std::string base, relative;
    platform::SplitBelow(Narrow(path), 2, base, relative);
    if (relative.empty()) return Removal::NotOurs;
    platform::UniqueFd folder;
    std::string leaf;
    if (const platform::ReplaceFailure f = platform::OpenFolderBelow(base, relative, false, 0755, folder, leaf)) {
        return f.error == ENOENT || f.error == ELOOP || f.error == ENOTDIR ? Removal::NotOurs : Removal::Failed;
    }
    platform::UniqueFd file(::openat(folder.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return errno == ENOENT || errno == ELOOP ? Removal::NotOurs : Removal::Failed;
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return Removal::Failed;
    if (!S_ISREG(opened.st_mode) || opened.st_size > kMaxProofBytes) return Removal::NotOurs;
    std::string bytes(static_cast<std::size_t>(opened.st_size) + 1, '\0');
    const ssize_t n = ::read(file.get(), bytes.data(), bytes.size());
    if (n < 0) return Removal::Failed;
    bytes.resize(static_cast<std::size_t>(n));
    if (DigestOf(bytes) != sha256) {
        LogInfoW(L"VerifyFileRecord, %s stays: it was changed since it was written", path);
        return Removal::NotOurs;
    }
    // The entry is still the file just read, not one put in its place since.
    struct stat now {};
    if (::fstatat(folder.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != opened.st_ino ||
        now.st_dev != opened.st_dev) {
        return Removal::NotOurs;
    }
    if (::unlinkat(folder.get(), leaf.c_str(), 0) != 0) {
        LogWarnW(L"VerifyFileRecord, cannot remove %s: %s", path, std::strerror(errno));
        return errno == ENOENT ? Removal::NotOurs : Removal::Failed;
    }
    LogInfoW(L"VerifyFileRecord, removed %s", path);
    return Removal::Done;
}

// A folder goes only while empty: what others put there since keeps it.
Removal RemoveFolderIfEmpty(const std::wstring& path) {
    std::string base, relative;
    platform::SplitBelow(Narrow(path), 1, base, relative);
    if (relative.empty()) return Removal::NotOurs;
    platform::UniqueFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return errno == ENOENT ? Removal::NotOurs : Removal::Failed;
    if (::unlinkat(folder.get(), relative.c_str(), AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) LogInfoW(L"VerifyFileRecord, %s stays: it is not empty", path);
        return errno == EACCES || errno == EPERM || errno == EBUSY || errno == EIO ? Removal::Failed
                                                                                   : Removal::NotOurs;
    }
    LogInfoW(L"VerifyFileRecord, removed %s", path);
    return Removal::Done;
}

}  // namespace

VerifyFileRecord::VerifyFileRecord(std::wstring configDir) : configDir_(std::move(configDir)) {
    if (!configDir_.empty() && configDir_.back() != L'/') configDir_.push_back(L'/');
}

std::wstring VerifyFileRecord::PathIn(const std::wstring& configDir) {
    return configDir + (configDir.empty() || configDir.back() == L'/' ? L"" : L"/") + kRecordName;
}

void VerifyFileRecord::Load() {
    entries_.clear();
    const std::wstring path = PathIn(configDir_);
    struct stat st {};
    if (::lstat(WideToUtf8(path).c_str(), &st) != 0) return;
    CXmlDocument doc;
    if (!S_ISREG(st.st_mode) || !doc.LoadFile(path) || !doc.FindElement(L"config") || !doc.EnterElement()) {
        LogWarnW(L"VerifyFileRecord, %s cannot be read; what it names stays", path);
        return;
    }
    while (doc.FindElement()) {
        Entry e{doc.GetAttribute(L"path"), WideToUtf8Lenient(doc.GetAttribute(L"sha256"))};
        const std::wstring tag = doc.GetTagNameAt(doc.GetCurrentPos());
        // Only what a run makes for the check: absolute paths, a file with
        // its digest.
        if (e.path.empty() || e.path.front() != L'/' || e.path.find(L"/../") != std::wstring::npos) continue;
        if ((tag == L"file" && !e.sha256.empty()) || (tag == L"folder" && e.sha256.empty())) {
            entries_.push_back(std::move(e));
        }
    }
}

void VerifyFileRecord::Save() const {
    CXmlDocument doc;
    if (!doc.SetText(L"<config>\n</config>\n") || !doc.FindElement(L"config") || !doc.EnterElement()) {
        ThrowEx(L"cannot make the record %s", PathIn(configDir_));
    }
    for (const Entry& e : entries_) {
        const bool ok = doc.AddElement(e.sha256.empty() ? L"folder" : L"file") && doc.SetAttribute(L"path", e.path) &&
                        (e.sha256.empty() || doc.SetAttribute(L"sha256", Utf8ToWideLenient(e.sha256)));
        if (!ok) ThrowEx(L"cannot note %s in %s", e.path, PathIn(configDir_));
    }
    ReplaceSecretFileAtomic(WideToUtf8(PathIn(configDir_)), WideToUtf8(doc.GetDocumentText()));
}

bool VerifyFileRecord::IsNoted(const std::wstring& path) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == path; });
}

void VerifyFileRecord::NoteFolders(const std::wstring& folder) {
    Load();
    std::vector<std::wstring> missing;
    std::wstring f = folder;
    if (!f.empty() && f.back() != L'/') f.push_back(L'/');
    for (;;) {
        struct stat st {};
        if (f.size() <= 1 || ::lstat(Narrow(f).c_str(), &st) == 0) break;
        missing.push_back(f);
        f = f.substr(0, f.rfind(L'/', f.size() - 2) + 1);
    }
    if (missing.empty()) return;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!IsNoted(*it)) entries_.push_back({*it, ""});
    }
    Save();
}

void VerifyFileRecord::NoteFile(const std::wstring& path, const std::string& content) {
    Load();
    const auto noted = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == path; });
    // A link planted there is replaced by our file, never written through:
    // that file is ours.
    struct stat st {};
    if (noted == entries_.end() && ::lstat(Narrow(path).c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        LogInfoW(L"VerifyFileRecord, %s was there before this run; it is not removed afterwards", path);
        return;
    }
    const std::string digest = DigestOf(content);
    if (noted != entries_.end()) {
        noted->sha256 = digest;
    } else {
        entries_.push_back({path, digest});
    }
    Save();
}

void VerifyFileRecord::RemoveOurs() noexcept {
    try {
        Load();
        if (entries_.empty()) return;
        std::vector<Entry> kept;
        // Newest first: the file, then the folders made for it.
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            Removal r = Removal::NotOurs;
            if (!it->sha256.empty()) {
                r = RemoveFileIfUnchanged(it->path, it->sha256);
            } else {
                r = RemoveFolderIfEmpty(it->path);
                // A folder that holds a file of ours not yet removed is tried again with it.
                const bool holdsKept = std::any_of(kept.begin(), kept.end(),
                                                   [&](const Entry& k) { return k.path.starts_with(it->path); });
                if (r == Removal::NotOurs && holdsKept) r = Removal::Failed;
            }
            if (r == Removal::Failed) kept.insert(kept.begin(), *it);
        }
        entries_ = std::move(kept);
        Save();
    } catch (const std::exception& e) {
        LogWarnW(L"VerifyFileRecord, the verification files are not cleared: %s", GetExceptionText(e));
    }
}

void RemoveVerifyLeftovers(const std::vector<std::wstring>& configDirs, const std::wstring& ownConfigDir) noexcept {
    for (const std::wstring& dir : configDirs) {
        try {
            struct stat st {};
            if (::lstat(WideToUtf8(VerifyFileRecord::PathIn(dir)).c_str(), &st) != 0) continue;
            std::string why;
            if (dir != ownConfigDir && !platform::IsTrustedFolder(WideToUtf8(dir), ::geteuid(), &why)) {
                LogWarnW(L"VerifyFileRecord, the record in %s is not used: %s", dir, Utf8ToWideLenient(why));
                continue;
            }
            // The gateway has yet to fetch the file of an issue it deferred.
            CertTrace trace(WideToUtf8(dir) + "Trace.xml");
            if (trace.Load() && trace.IsWaitDeferCert() && !trace.IsLastSucceed()) continue;
            VerifyFileRecord(dir).RemoveOurs();
        } catch (const std::exception& e) {
            LogWarnW(L"VerifyFileRecord, %s: %s", dir, GetExceptionText(e));
        }
    }
}
