/*
 * Tracks the folders, files and links a deployment creates, so that an undo removes those entries
 * and nothing someone else put in their place. Entries are gathered in memory through Watch and
 * NoteWatched, CreateFolder, Add and Identify, each with an OwnEntry identity where one could be
 * taken. Record then writes them as "operate" elements of type createEntry into the undo record
 * file. CarryOver copies such elements between records. RemoveRecorded and RemoveMade hand entries
 * to RemoveEntries, which removes an entry only when it lies in the server's folders, carries an
 * identity taken at that same path, and RemoveIfOurs reports it removed.
 */
#include "deploy/CreatedEntries.h"

#include <fcntl.h>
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
#include "platform/UniqueFd.h"

namespace {

// Type value of every operate element this code reads, writes or removes; the walks here skip
// elements of any other type.
constexpr const wchar_t* kCreatedType = L"createEntry";
// The path the entry was made at, as the kernel names it.
constexpr const wchar_t* kMadeAttribute = L"made";

// Trailing slashes are dropped except for root, so "/etc/app/" and "/etc/app" compare equal while
// "/" stays "/".
std::string Narrow(const std::wstring& path) {
    std::string p = WideToUtf8(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::wstring Trimmed(std::wstring path) {
    while (path.size() > 1 && path.back() == L'/') path.pop_back();
    return path;
}

bool Exists(const std::wstring& path) {
    struct stat st {};
    // Uses lstat, so a link counts as existing even when its target is missing.
    return ::lstat(Narrow(path).c_str(), &st) == 0;
}

std::wstring WayError(int error) {
    // ELOOP gets its own wording because CreateFolder opens the parent without following links,
    // where ELOOP means a link stands on the way.
    return error == ELOOP ? std::wstring(L"a symbolic link stands on the way to it")
                          : Utf8ToWideLenient(std::strerror(error));
}

// The record is only a file: an entry is removed only where a deployment
// creates one, in the server's configuration folders.
bool MayRemove(const std::wstring& path, const std::vector<std::wstring>& folders) {
    // Only an absolute path without a "/../" element qualifies; the entry itself is judged without
    // resolving a final link, so a link we made can still be removed.
    if (path.empty() || path.front() != L'/' || path.find(L"/../") != std::wstring::npos) return false;
    return EntryStaysInsideAny(Trimmed(path), folders);
}

}  // namespace

// Keeps the paths that exist now, in the given order, for Note to compare against after a step.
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
}

void CreatedEntries::Watch(std::vector<std::wstring> files, const std::function<void()>& step) {
    // Starts a fresh watch: earlier entries, including unrecorded ones, are dropped.
    Clear();
    watched_ = std::move(files);
    // Taken before step runs, so NoteWatched can tell which files the step made.
    existed_ = Existing(watched_);
    try {
        step();
    } catch (...) {
        // On a throw, whatever the step made before failing is noted before the rethrow; on
        // success nothing is noted here.
        NoteWatched();
        throw;
    }
}

void CreatedEntries::NoteWatched() { Note(watched_, existed_); }

void CreatedEntries::CreateFolder(const std::wstring& folder, mode_t mode) {
    const std::string p = Narrow(folder);
    const std::size_t slash = p.rfind('/');
    // The trimmed path needs a slash and a non-empty last part: "/srv/a/" gives parent "/srv" and
    // name "a", "/a" gives parent "/", and "a" is refused.
    if (slash == std::string::npos || slash + 1 >= p.size()) ThrowEx(L"cannot create the folder %s", folder);
    // Made where the configuration names it: a link on the way would put it
    // (and later its removal) somewhere else.
    const platform::UniqueFd parent = OpenFolderNoLinks(slash == 0 ? "/" : p.substr(0, slash));
    if (!parent) ThrowEx(L"cannot create the folder %s: %s", folder, WayError(errno));
    OwnEntry made;
    // Only a folder this call made is noted; one that already existed is not ours and is not
    // recorded.
    switch (MakeFolderAt(parent.get(), p.substr(slash + 1), mode, made)) {
        case MakeResult::Made:
            // made.path is the trimmed UTF-8 path, which RemoveEntries later compares with the
            // recorded path.
            made.path = p;
            NoteMade(folder, made);
            return;
        case MakeResult::Exists:
            return;
        case MakeResult::Failed:
            ThrowEx(L"cannot create the folder %s: %s", folder, std::strerror(errno));
    }
}

void CreatedEntries::Note(const std::vector<std::wstring>& watched, const std::vector<std::wstring>& existed) {
    for (const std::wstring& p : watched) {
        // A path that existed before the step is never noted, even if the step replaced it.
        if (std::find(existed.begin(), existed.end(), p) != existed.end()) continue;
        OwnEntry made;
        if (IdentifyPath(WideToUtf8(p), made)) {
            NoteMade(p, made);
        } else if (errno == ELOOP) {
            LogWarnW(L"CreatedEntries, %s is not recorded as ours: %s", p, WayError(ELOOP));
        }
    }
}

void CreatedEntries::NoteMade(const std::wstring& path, const OwnEntry& made) {
    // One item per exact path. An item is replaced and marked for writing again only when it had
    // no identity or its inode or hash changed; the same identity keeps its recorded flag.
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Item& i) { return i.path == path; });
    if (it == entries_.end()) {
        entries_.push_back(Item{path, made, false});
    } else if (!it->made.identified || it->made.ino != made.ino || it->made.sha256 != made.sha256) {
        it->made = made;
        it->recorded = false;
    }
}

void CreatedEntries::Add(const std::wstring& path) {
    if (std::none_of(entries_.begin(), entries_.end(), [&](const Item& i) { return i.path == path; })) {
        // Added by path only, with no identity; Identify or NoteMade may supply one later.
        entries_.push_back(Item{path, OwnEntry{}, false});
    }
}

void CreatedEntries::Identify() {
    for (Item& i : entries_) {
        OwnEntry made;
        // Identified items are skipped, so calling this again retries only those still missing.
        if (i.made.identified) continue;
        if (IdentifyPath(WideToUtf8(i.path), made)) {
            // NoteMade finds this same item by path and updates it in place, so entries_ does not
            // grow during the loop.
            NoteMade(i.path, made);
        } else if (errno == ELOOP) {
            LogWarnW(L"CreatedEntries, %s is not recorded as ours: %s", i.path, WayError(ELOOP));
        } else {
            LogInfoW(L"CreatedEntries, %s is not there (yet)", i.path);
        }
    }
}

bool CreatedEntries::HasUnrecorded() const {
    return std::any_of(entries_.begin(), entries_.end(), [](const Item& i) { return !i.recorded; });
}

void CreatedEntries::Record(CXmlDocument& doc, const std::wstring& recordPath) {
    auto set = [&](const Item& item) {
        return doc.SetAttribute(L"type", kCreatedType) && doc.SetAttribute(L"path", item.path) &&
               (!item.made.identified || SetEntryAttributes(doc, item.made, kMadeAttribute));
    };
    // An entry recorded by path before it was made gets its identity where it stands.
    doc.ResetCurrent();
    // Matching uses the trimmed path and only unrecorded items. After its first match an item
    // counts as recorded, so a later duplicate element is left as it was.
    while (doc.FindElement(L"operate")) {
        if (doc.GetAttribute(L"type") != kCreatedType) continue;
        const std::wstring path = doc.GetAttribute(L"path");
        for (Item& item : entries_) {
            if (item.recorded || Trimmed(item.path) != Trimmed(path)) continue;
            if (!set(item)) ThrowEx(L"cannot record %s in the undo record", item.path);
            item.recorded = true;
        }
    }
    // Items that had no element yet are appended.
    for (Item& item : entries_) {
        if (item.recorded) continue;
        if (!doc.AddElement(L"operate") || !set(item)) ThrowEx(L"cannot record %s in the undo record", item.path);
        item.recorded = true;
    }
    // The whole document replaces the record file in one step through ReplaceSecretFileAtomic.
    ReplaceSecretFileAtomic(WideToUtf8(recordPath), WideToUtf8(doc.GetDocumentText()));
}

void CreatedEntries::CarryOver(CXmlDocument& from, CXmlDocument& to) {
    std::vector<std::wstring> listed;
    to.ResetCurrent();
    while (to.FindElement(L"operate")) {
        // Paths already in the target record, so that none is copied twice.
        if (to.GetAttribute(L"type") == kCreatedType) listed.push_back(to.GetAttribute(L"path"));
    }
    // Moves to's cursor on until FindElement fails, before anything is appended.
    while (to.FindElement()) {
    }
    // from is read from its current cursor; it is not reset here.
    while (from.FindElement(L"operate")) {
        if (from.GetAttribute(L"type") != kCreatedType) continue;
        const std::wstring p = from.GetAttribute(L"path");
        if (std::find(listed.begin(), listed.end(), p) != listed.end()) continue;
        // The identity goes along: without it the entry is never provably ours.
        OwnEntry made;
        const bool identified = GetEntryAttributes(from, OwnEntry::Kind::File, made, kMadeAttribute) && made.identified;
        if (!to.AddElement(L"operate") || !to.SetAttribute(L"type", kCreatedType) || !to.SetAttribute(L"path", p) ||
            (identified && !SetEntryAttributes(to, made, kMadeAttribute))) {
            ThrowEx(L"cannot record %s in the undo record", p);
        }
        // Listed as soon as it is copied, so a path repeated in from is copied only once.
        listed.push_back(p);
    }
}

std::vector<std::wstring> CreatedEntries::RemoveRecorded(CXmlDocument& doc, const std::string& inForce,
                                                         const std::vector<std::wstring>& folders, const wchar_t* who,
                                                         std::vector<std::wstring>* left) {
    std::vector<std::pair<std::wstring, OwnEntry>> created;
    while (doc.FindElement(L"operate")) {
        if (doc.GetAttribute(L"type") != kCreatedType) continue;
        OwnEntry made;
        // An element whose identity cannot be read still goes through by path only, so
        // RemoveEntries logs it and lists it as left.
        if (!GetEntryAttributes(doc, OwnEntry::Kind::File, made, kMadeAttribute)) {
            // Noted by path only: never provably ours.
            made = OwnEntry{};
            made.path = WideToUtf8(doc.GetAttribute(L"path"));
        }
        created.emplace_back(doc.GetAttribute(L"path"), made);
    }
    Removal done = RemoveEntries(std::move(created), inForce, folders, who);
    // left, when given, receives the paths RemoveEntries listed as staying.
    if (left) *left = std::move(done.left);
    return done.links;
}

bool CreatedEntries::AnyStillOurs(CXmlDocument& doc, const std::vector<std::wstring>& folders) {
    doc.ResetCurrent();
    bool found = false;
    // Stops at the first element that is identified, lies where removal is allowed and is still
    // ours; the cursor is reset before and after, so the caller's next walk starts from the top.
    while (!found && doc.FindElement(L"operate")) {
        if (doc.GetAttribute(L"type") != kCreatedType) continue;
        OwnEntry made;
        found = GetEntryAttributes(doc, OwnEntry::Kind::File, made, kMadeAttribute) && made.identified &&
                MayRemove(doc.GetAttribute(L"path"), folders) && StillOurs(made);
    }
    doc.ResetCurrent();
    return found;
}

std::vector<std::wstring> CreatedEntries::RemoveMade(const std::string& inForce,
                                                     const std::vector<std::wstring>& folders, const wchar_t* who) {
    std::vector<std::pair<std::wstring, OwnEntry>> created;
    for (const Item& i : entries_) {
        // Only entries with an identity are passed on; an entry added by path alone is never
        // removed here.
        if (i.made.identified) created.emplace_back(i.path, i.made);
    }
    return RemoveEntries(std::move(created), inForce, folders, who).removed;
}

CreatedEntries::Removal CreatedEntries::RemoveEntries(std::vector<std::pair<std::wstring, OwnEntry>> created,
                                                      const std::string& inForce,
                                                      const std::vector<std::wstring>& folders, const wchar_t* who) {
    Removal done;
    // Files before the folders that hold them.
    std::reverse(created.begin(), created.end());
    for (const auto& [path, made] : created) {
        if (!MayRemove(path, folders)) {
            LogWarnW(L"%s, %s stays: it does not lie in the server's folders (a deployment does not create it there)",
                     who, path);
            done.left.push_back(path);
            continue;
        }
        if (!made.identified) {
            LogInfoW(L"%s, %s stays: the record does not tell it was made by us", who, path);
            done.left.push_back(path);
            continue;
        }
        // Made elsewhere than the configuration names it (an older record
        // that followed a link on the way): what lies there is not ours.
        if (made.path != Narrow(path)) {
            LogWarnW(L"%s, %s stays: it was recorded at %s, where a link on the way led", who, path,
                     Utf8ToWideLenient(made.path));
            done.left.push_back(path);
            continue;
        }
        // A file whose path appears anywhere in the inForce text is skipped with no log and is not
        // listed as left. For example, inForce containing "/etc/app/site.conf" keeps that file.
        if (made.kind == OwnEntry::Kind::File && inForce.find(Narrow(path)) != std::string::npos) continue;
        const OwnRemoval r = RemoveIfOurs(made);
        if (r == OwnRemoval::Removed) {
            done.removed.push_back(path);
            if (made.kind == OwnEntry::Kind::Link) done.links.push_back(path);
        }
        // A folder that is not empty stays but is not listed as left.
        if (r == OwnRemoval::NotEmpty) LogInfoW(L"%s, %s stays: it is not empty", who, path);
        // A NotOurs result means the entry now found is not the one recorded; it stays and is
        // listed as left.
        if (r == OwnRemoval::NotOurs) {
            LogWarnW(L"%s, %s stays: what the walk to it finds is not the entry we made", who, path);
            done.left.push_back(path);
        }
    }
    return done;
}

void CreatedEntries::Forget(CXmlDocument& doc, const std::vector<std::wstring>& paths) {
    doc.ResetCurrent();
    while (doc.FindElement(L"operate")) {
        if (doc.GetAttribute(L"type") != kCreatedType) continue;
        const std::wstring p = Trimmed(doc.GetAttribute(L"path"));
        // Both sides are trimmed, so "/a/b/" in the record matches "/a/b" in paths.
        if (std::any_of(paths.begin(), paths.end(), [&](const std::wstring& f) { return Trimmed(f) == p; })) {
            doc.RemoveElement();
        }
    }
    // Reset after the removals, so the next walk starts from the top.
    doc.ResetCurrent();
}
