/*
 * Writes domain-verification proof files into site folders. It keeps a record, VerifyFiles.xml in
 * the config folder, of every folder and file it made, every file that was there before, and every
 * link it set aside, so that RemoveOurs can undo just those. Each change is first noted as an
 * intent and saved, then made, and then the intent is replaced by the identified entry; a run
 * killed midway therefore leaves a record naming anything it might have made. When a write throws,
 * what that write made is taken back at once. Removal walks the record newest first and keeps only
 * the entries whose undo failed.
 */
#include "deploy/VerifyFileRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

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
constexpr const char* kFolderName = "auth";
constexpr std::size_t kMaxProofBytes = kMaxSiteVerifyFileBytes;

std::string DigestOf(const std::string& bytes) { return platform::Sha256Hex(bytes.data(), bytes.size()); }

// Each pair of hex digits makes one byte. An odd length or any pair that is not fully hex fails;
// for example, "4a0" fails and "4a0b" gives two bytes.
bool FromHex(const std::string& hex, std::string& bytes) {
    if (hex.size() % 2 != 0) return false;
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (ec != std::errc() || p != hex.data() + i + 2) return false;
        bytes.push_back(static_cast<char>(value));
    }
    return true;
}

std::string ToHex(const std::string& bytes) {
    return platform::HexLower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Throws with the step and the errno text and never returns, so callers use it to end a failing
// branch.
[[noreturn]] void Refuse(const std::wstring& path, const char* step, int error) {
    ThrowEx(L"%s failed for file %s: %s", step, path, std::strerror(error));
}

// A file of the site's that we wrote the proof into gets its own content
// back while it is still that file and holds our proof (or nothing: a run
// killed between emptying and writing it).
OwnRemoval PutBack(const OwnEntry& entry, const std::string& original) {
    // The folder is opened without following links. A missing folder means the file is gone; a
    // link or non-folder on the path means the entry is not ours to touch.
    const std::wstring shown = Utf8ToWideLenient(entry.path);
    const std::size_t slash = entry.path.rfind('/');
    if (slash == std::string::npos || slash == 0) return OwnRemoval::NotOurs;
    const platform::UniqueFd folder = OpenFolderNoLinks(entry.path.substr(0, slash));
    if (!folder) return errno == ENOENT ? OwnRemoval::Gone : errno == ELOOP || errno == ENOTDIR ? OwnRemoval::NotOurs
                                                                                          : OwnRemoval::Failed;
    const std::string name = entry.path.substr(slash + 1);
    const platform::UniqueFd file(::openat(folder.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return errno == ENOENT ? OwnRemoval::Gone : errno == ELOOP ? OwnRemoval::NotOurs : OwnRemoval::Failed;
    struct stat st {};
    std::string now;
    if (::fstat(file.get(), &st) != 0) return OwnRemoval::Failed;
    // The open file must still be the recorded entry and must be readable within the proof size
    // limit; otherwise it is left as it is.
    if (!SameEntry(entry, st) || !ReadOpened(file.get(), kMaxProofBytes, now)) {
        LogInfoW(L"VerifyFileRecord, %s is not given its content back: it was replaced since", shown);
        return OwnRemoval::NotOurs;
    }
    // A file that already holds its original content counts as restored, without a write.
    if (now == original) return OwnRemoval::Removed;
    if (!now.empty() && DigestOf(now) != entry.sha256) {
        LogInfoW(L"VerifyFileRecord, %s is not given its content back: it was changed since", shown);
        return OwnRemoval::NotOurs;
    }
    if (!RewriteOpened(file.get(), original)) {
        LogWarnW(L"VerifyFileRecord, cannot give %s its content back: %s", shown, std::strerror(errno));
        return OwnRemoval::Failed;
    }
    LogInfoW(L"VerifyFileRecord, %s has its own content back", shown);
    return OwnRemoval::Removed;
}

// A link of the site's set aside goes back under its name while it is still
// that link and the name is free again.
OwnRemoval PutBackAside(const OwnEntry& entry, const std::string& aside) {
    const std::wstring shown = Utf8ToWideLenient(entry.path);
    const std::size_t slash = entry.path.rfind('/');
    // The aside name must be a single name in the same folder, never a path.
    if (slash == std::string::npos || slash == 0 || aside.empty() || aside.find('/') != std::string::npos) {
        return OwnRemoval::NotOurs;
    }
    const platform::UniqueFd folder = OpenFolderNoLinks(entry.path.substr(0, slash));
    if (!folder) return errno == ENOENT ? OwnRemoval::Gone : errno == ELOOP || errno == ENOTDIR ? OwnRemoval::NotOurs
                                                                                          : OwnRemoval::Failed;
    struct stat st {};
    if (::fstatat(folder.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? OwnRemoval::Gone : OwnRemoval::Failed;
    }
    if (!SameEntry(entry, st)) return OwnRemoval::NotOurs;
    const std::string name = entry.path.substr(slash + 1);
    // RENAME_NOREPLACE leaves alone anything that now holds the original name. EEXIST leaves the
    // link aside as not ours; any other error is a failure that RemoveOurs keeps for another try.
    if (::renameat2(folder.get(), aside.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
        LogWarnW(L"VerifyFileRecord, the link %s stays under the name %s: %s", shown, Utf8ToWideLenient(aside),
                 std::strerror(errno));
        return errno == EEXIST ? OwnRemoval::NotOurs : OwnRemoval::Failed;
    }
    LogInfoW(L"VerifyFileRecord, the link %s is back in its place", shown);
    return OwnRemoval::Removed;
}

// A hidden name beside the original, with 64 random bits in hex. If it ever collides, the
// RENAME_NOREPLACE rename fails rather than overwrite.
std::string AsideName(const std::string& name) {
    std::random_device random;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
    return "." + name + ".vantreo-aside." + suffix;
}

}  // namespace

VerifyFileRecord::VerifyFileRecord(std::wstring configDir) : configDir_(std::move(configDir)) {
    // A trailing '/' is added so that names can be appended directly.
    if (!configDir_.empty() && configDir_.back() != L'/') configDir_.push_back(L'/');
}

std::wstring VerifyFileRecord::PathIn(const std::wstring& configDir) {
    return configDir + (configDir.empty() || configDir.back() == L'/' ? L"" : L"/") + kRecordName;
}

void VerifyFileRecord::Load() {
    entries_.clear();
    const std::wstring path = PathIn(configDir_);
    struct stat st {};
    // No record at all means nothing was made, and the entries stay empty.
    if (::lstat(WideToUtf8(path).c_str(), &st) != 0) return;
    CXmlDocument doc;
    if (!S_ISREG(st.st_mode) || !doc.LoadFile(path) || !doc.FindElement(L"config") || !doc.EnterElement()) {
        // Unreadable, it names nothing provably ours: written anew, it
        // leaves everything it named where it is.
        LogWarnW(L"VerifyFileRecord, %s cannot be read; what it names stays", path);
        return;
    }
    while (doc.FindElement()) {
        const std::wstring tag = doc.GetTagNameAt(doc.GetCurrentPos());
        // Unknown tags are skipped. An aside without a name, an entry whose attributes do not
        // parse, or a kept entry lacking identity or valid original hex is left out, so the next
        // Save no longer names it.
        if (tag != L"folder" && tag != L"file" && tag != L"kept" && tag != L"aside") continue;
        Entry e;
        e.kept = tag == L"kept";
        if (tag == L"aside") {
            e.aside = WideToUtf8Lenient(doc.GetAttribute(L"name"));
            if (e.aside.empty()) continue;
        }
        if (!GetEntryAttributes(doc, tag == L"folder" ? OwnEntry::Kind::Folder : OwnEntry::Kind::File, e.own)) continue;
        if (e.kept && (!e.own.identified || !FromHex(WideToUtf8Lenient(doc.GetAttribute(L"original")), e.original))) {
            continue;
        }
        entries_.push_back(std::move(e));
    }
}

void VerifyFileRecord::Save() const {
    CXmlDocument doc;
    // The record is built anew from entries_ on every save and replaces the file atomically as a
    // secret file. Any element that cannot be written throws instead of saving a partial record.
    if (!doc.SetText(L"<config>\n</config>\n") || !doc.FindElement(L"config") || !doc.EnterElement()) {
        ThrowEx(L"cannot make the record %s", PathIn(configDir_));
    }
    for (const Entry& e : entries_) {
        // The tag follows a fixed precedence (an aside name, then kept, then folder or file) and
        // matches the tags Load reads back.
        const wchar_t* tag = !e.aside.empty() ? L"aside"
                             : e.kept         ? L"kept"
                             : e.own.kind == OwnEntry::Kind::Folder ? L"folder"
                                                                    : L"file";
        const bool ok = doc.AddElement(tag) && SetEntryAttributes(doc, e.own) &&
                        (!e.kept || doc.SetAttribute(L"original", Utf8ToWideLenient(ToHex(e.original)))) &&
                        (e.aside.empty() || doc.SetAttribute(L"name", Utf8ToWideLenient(e.aside)));
        if (!ok) ThrowEx(L"cannot note %s in %s", Utf8ToWideLenient(e.own.path), PathIn(configDir_));
    }
    ReplaceSecretFileAtomic(WideToUtf8(PathIn(configDir_)), WideToUtf8(doc.GetDocumentText()));
}

// Each addition is saved at once, so the file on disk names an entry before the change it
// describes is made.
void VerifyFileRecord::Add(Entry entry) {
    entries_.push_back(std::move(entry));
    Save();
}

// Walks the folder from / one part at a time with openat, each step relative to the folder already
// open, so the path is never resolved again in one piece.
platform::UniqueFd VerifyFileRecord::OpenOrMake(const std::wstring& path, const std::string& folder,
                                                bool lastIsOurs) {
    // The site's folder as the administrator configured it (links there are
    // the configuration's), down to where it ends; what is missing from
    // there on is made and noted, and nothing below is followed.
    platform::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || folder.empty() || folder.front() != '/') Refuse(path, "open folder", EINVAL);
    bool below = false;
    std::size_t at = 1;
    while (at < folder.size()) {
        const std::size_t slash = folder.find('/', at);
        const std::size_t end = slash == std::string::npos ? folder.size() : slash;
        const std::string part = folder.substr(at, end - at);
        at = end + 1;
        // Empty and '.' parts are skipped; '..' is refused so the walk cannot climb.
        if (part.empty() || part == ".") continue;
        if (part == "..") Refuse(path, "open folder", EINVAL);
        // auth/ itself is never followed either.
        below = below || (lastIsOurs && at > folder.size());
        // below turns on for the last part when it is auth/, and stays on after any folder this
        // walk made; from then on links are not followed.
        const int follow = below ? O_NOFOLLOW : 0;
        platform::UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | follow | O_CLOEXEC));
        if (!next && errno == ENOENT) {
            // The intent is saved before the folder is made. A result other than Made pops that
            // intent, only Failed throws, and otherwise the walk goes on into the folder that is
            // there.
            NoteIntent(OwnEntry::Kind::Folder, dir.get(), part);
            Entry made;
            const MakeResult result = MakeFolderAt(dir.get(), part, 0755, made.own);
            // errno is saved at once because the following calls may change it.
            const int error = errno;
            if (result == MakeResult::Made) {
                NoteMade(std::move(made));
            } else {
                entries_.pop_back();
                if (result == MakeResult::Failed) Refuse(path, "make folder", error);
            }
            below = true;
            // A folder made here is reopened without following links, in case something replaced
            // it between the make and the open.
            next.reset(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        // Once below is on, a link or non-folder in the way is refused as such; any other open
        // failure reports its errno.
        if (!next) Refuse(path, below && (errno == ELOOP || errno == ENOTDIR) ? "refuse link" : "open folder", errno);
        dir = std::move(next);
    }
    return dir;
}

void VerifyFileRecord::NoteIntent(OwnEntry::Kind kind, int dirFd, const std::string& name) {
    Entry intent;
    intent.own.kind = kind;
    intent.own.path = PathOfFolder(dirFd);
    // A folder whose path cannot be found fails with its errno, or ENOENT when errno is 0.
    if (intent.own.path.empty()) Refuse(Utf8ToWideLenient(name), "open folder", errno ? errno : ENOENT);
    // Avoids "//name" when the folder is /.
    intent.own.path += (intent.own.path == "/" ? "" : "/") + name;
    Add(std::move(intent));
}

void VerifyFileRecord::NoteMade(Entry made) {
    madeNow_.push_back(made.own);
    // The intent being replaced must be the last entry added. madeNow_ remembers the made entry
    // for TakeBackMadeNow.
    entries_.back() = std::move(made);
    Save();
}

void VerifyFileRecord::TakeBackMadeNow() noexcept {
    // Newest first, so a file goes before the folder made for it.
    for (auto it = madeNow_.rbegin(); it != madeNow_.rend(); ++it) {
        OwnEntry entry = *it;
        // A file is ours here as it stands: its content may be anything
        // from nothing to the whole proof.
        OwnEntry now;
        // When the file is still the same inode, its current hash replaces the recorded one, so
        // RemoveIfOurs accepts partly written content.
        if (entry.kind == OwnEntry::Kind::File && IdentifyPath(entry.path, now) && now.dev == entry.dev &&
            now.ino == entry.ino) {
            entry.sha256 = now.sha256;
        }
        if (RemoveIfOurs(entry) == OwnRemoval::Removed) {
            LogInfoW(L"VerifyFileRecord, %s made by a write that failed is removed", Utf8ToWideLenient(entry.path));
        }
    }
    madeNow_.clear();
}

void VerifyFileRecord::Write(const std::wstring& path, const std::string& content, VerifyFilePlace place) {
    // madeNow_ is cleared on entry and on success, so a failure takes back only what this call
    // made.
    madeNow_.clear();
    try {
        WriteNoted(path, content, place);
    } catch (const std::exception&) {
        // What the record could not take is known as ours only here, and
        // what it took is no proof of anything once the run fails: both go.
        TakeBackMadeNow();
        throw;
    }
    madeNow_.clear();
}

void VerifyFileRecord::WriteNoted(const std::wstring& path, const std::string& content, VerifyFilePlace place) {
    // Loading keeps entries from earlier runs; saving them straight away proves the record can be
    // written before anything is touched.
    Load();
    // Nothing is made that could not be noted.
    Save();
    std::string site, relative, leaf;
    platform::UniqueFd authFd;
    if (place == VerifyFilePlace::SiteFolder) {
        // The part after the site must begin with auth/, and the leaf is what follows it; for
        // example, "auth/x.txt" gives leaf "x.txt".
        platform::SplitBelow(WideToUtf8(path), 2, site, relative);
        const std::size_t slash = relative.find('/');
        if (relative.empty() || relative.substr(0, slash) != kFolderName) Refuse(path, "write", EINVAL);
        leaf = relative.substr(slash + 1);
        authFd = OpenOrMake(path, site + "/" + kFolderName, true);
    } else {
        platform::SplitBelow(WideToUtf8(path), 1, site, leaf);
        if (leaf.empty() || leaf == "." || leaf == "..") Refuse(path, "write", EINVAL);
        authFd = OpenOrMake(path, site, false);
    }

    // The proof's digest is recorded so that removal can later tell whether the file still holds
    // our proof.
    const std::string digest = DigestOf(content);
    Entry file;
    // A failed create pops its intent. errno is restored after the pop so the checks below see the
    // create's error.
    NoteIntent(OwnEntry::Kind::File, authFd.get(), leaf);
    platform::UniqueFd fd = CreateFileAt(authFd.get(), leaf, 0644, file.own);
    const int createError = errno;
    if (!fd) entries_.pop_back();
    errno = createError;
    struct stat there {};
    // Only EEXIST on a symbolic link takes this branch.
    if (!fd && errno == EEXIST && ::fstatat(authFd.get(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(there.st_mode)) {
        // A link of the site's: never followed, never removed, but set
        // aside (noted first) while our file stands in its place.
        Entry link;
        if (!IdentifyAt(authFd.get(), leaf, link.own)) Refuse(path, "stat", errno ? errno : EIO);
        // The link is noted with its aside name before the rename, so a crash after renaming still
        // has RemoveOurs put it back.
        link.aside = AsideName(leaf);
        const std::string aside = link.aside;
        Add(std::move(link));
        if (::renameat2(authFd.get(), leaf.c_str(), authFd.get(), aside.c_str(), RENAME_NOREPLACE) != 0) {
            Refuse(path, "set aside", errno);
        }
        LogInfoW(L"VerifyFileRecord, the link %s is set aside until the check is done", path);
        // Once the link is out of the way, the create is tried again under a fresh intent.
        NoteIntent(OwnEntry::Kind::File, authFd.get(), leaf);
        fd = CreateFileAt(authFd.get(), leaf, 0644, file.own);
        const int error = errno;
        if (!fd) entries_.pop_back();
        errno = error;
    }
    if (fd) {
        file.own.sha256 = digest;
        NoteMade(std::move(file));
    } else {
        // Any create error but EEXIST throws; a name that exists is opened in place.
        if (errno != EEXIST) Refuse(path, "create", errno);
        // Something stood there: a plain file is written into, never
        // replaced and never followed.
        fd.reset(::openat(authFd.get(), leaf.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) Refuse(path, errno == ELOOP ? "refuse link" : "open", errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) Refuse(path, "stat", errno);
        // Only a regular file with one link is written into, so the write reaches no other name of
        // the same inode.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) Refuse(path, "refuse shared or special file", EPERM);
        OwnEntry now;
        if (!IdentifyOpened(authFd.get(), leaf, fd.get(), now)) Refuse(path, "stat", errno ? errno : EIO);
        now.kind = OwnEntry::Kind::File;
        // A file already in the record with the same path and inode is an earlier run's; only its
        // digest is updated.
        const auto noted = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            return e.own.kind == OwnEntry::Kind::File && e.own.path == now.path && SameEntry(e.own, st);
        });
        if (noted != entries_.end()) {
            // Ours from an earlier run (an issue the gateway deferred).
            noted->own.sha256 = digest;
            Save();
        } else {
            file.own = now;
            file.own.sha256 = digest;
            file.kept = true;
            // The earlier content is read in full, within the proof size limit, before it is
            // overwritten; it is kept as hex so PutBack can restore it.
            if (!ReadOpened(fd.get(), kMaxProofBytes, file.original)) Refuse(path, "read", errno ? errno : EFBIG);
            LogInfoW(L"VerifyFileRecord, %s was there before this run; it gets its content back afterwards", path);
            Add(std::move(file));
        }
    }
    // The proof is written last, after the record already names the file.
    if (!RewriteOpened(fd.get(), content)) Refuse(path, "write", errno);
}

void VerifyFileRecord::RemoveOurs() noexcept {
    try {
        Load();
        // With nothing recorded, the record file is not rewritten.
        if (entries_.empty()) return;
        std::vector<Entry> kept;
        // Newest first: the file, then the folder made for it.
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            // Each entry is undone by its kind: set-aside links are renamed back, kept files get
            // their content back, and anything else is removed only while it is still ours.
            OwnRemoval r = !it->aside.empty() ? PutBackAside(it->own, it->aside)
                           : it->kept         ? PutBack(it->own, it->original)
                                              : RemoveIfOurs(it->own);
            // A folder that holds a file of ours not yet done is tried again with it.
            const std::string below = it->own.path + "/";
            // A folder reported not empty because it holds an entry that failed is kept as failed
            // as well, so it is tried again after that entry.
            const bool holdsKept = std::any_of(kept.begin(), kept.end(),
                                               [&](const Entry& k) { return k.own.path.starts_with(below); });
            if (r == OwnRemoval::NotEmpty && holdsKept) r = OwnRemoval::Failed;
            // Inserting at the front while walking newest first keeps the record's original order.
            if (r == OwnRemoval::Failed) kept.insert(kept.begin(), *it);
        }
        // Everything undone, gone or not ours is forgotten; the saved record keeps only failures.
        entries_ = std::move(kept);
        Save();
    } catch (const std::exception& e) {
        // Nothing escapes this method; a failure is logged and the record stays as it was loaded.
        LogWarnW(L"VerifyFileRecord, the verification files are not cleared: %s", GetExceptionText(e));
    }
}

void RemoveVerifyLeftovers(const std::vector<std::wstring>& configDirs, const std::wstring& ownConfigDir) noexcept {
    for (const std::wstring& dir : configDirs) {
        try {
            struct stat st {};
            // Folders without a record are passed over, and a folder other than our own is used
            // only if it passes the trust check.
            if (::lstat(WideToUtf8(VerifyFileRecord::PathIn(dir)).c_str(), &st) != 0) continue;
            std::string why;
            if (dir != ownConfigDir && !platform::IsTrustedFolder(WideToUtf8(dir), ::geteuid(), &why)) {
                LogWarnW(L"VerifyFileRecord, the record in %s is not used: %s", dir, Utf8ToWideLenient(why));
                continue;
            }
            // The gateway has yet to fetch the file of an issue it deferred.
            CertTrace trace(WideToUtf8(dir) + "Trace.xml");
            // A deferred issue that has not yet succeeded still needs its file, so that folder's
            // record is left alone.
            if (trace.Load() && trace.IsWaitDeferCert() && !trace.IsLastSucceed()) continue;
            // Each folder gets its own record object, and an error in one is logged before the
            // next folder is tried.
            VerifyFileRecord(dir).RemoveOurs();
        } catch (const std::exception& e) {
            LogWarnW(L"VerifyFileRecord, %s: %s", dir, GetExceptionText(e));
        }
    }
}
