// Backup of the server's configuration files before a deployment changes
// them, the undo record Backup.xml, and the undo itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <system_error>

#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/Format.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/ConfigCommit.h"
#include "deploy/CreatedEntries.h"
#include "deploy/DeploymentRecord.h"
#include "deploy/KeltoBase.h"
#include "deploy/PathInside.h"
#include "deploy/ServerFiles.h"
#include "deploy/WrittenFiles.h"
#include "platform/AtomicReplace.h"
#include "platform/NamedLock.h"
#include "platform/PrivateTree.h"
#include "platform/TrustedProgram.h"
#include "platform/UniqueFd.h"

namespace fs = std::filesystem;

namespace {

std::wstring FileNameOf(const std::wstring& path) {
    std::wstring::size_type sep = path.find_last_of(L"/\\");
    return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

constexpr const wchar_t* kRecordBeforeTag = L"recordBefore";
constexpr const wchar_t* kRecordCopyName = L"Kestrane.xml";
// The mode of the file a copy was taken of (octal): the copies are 0600.
constexpr const wchar_t* kFileModeAttr = L"fileMode";

// Older records carry no mode.
bool IsRecordedMode(const std::wstring& recorded) {
    return !recorded.empty() && recorded.size() <= 4 && recorded.find_first_not_of(L"01234567") == std::wstring::npos;
}

// The mode a file put back gets where it is missing now; older records
// without one give the copy's own.
mode_t RecordedMode(const std::wstring& recorded, mode_t copyMode) {
    if (IsRecordedMode(recorded)) return static_cast<mode_t>(std::wcstoul(recorded.c_str(), nullptr, 8));
    return copyMode & 07777;
}

// A copy never replaces the one the record in force names: a backup that
// fails half-way leaves the previous undo intact.
std::wstring FreeBackupPath(const std::wstring& dir, const std::wstring& name) {
    std::wstring candidate = dir + name;
    std::error_code ec;
    for (int n = 1; fs::symlink_status(WideToUtf8(candidate), ec).type() != fs::file_type::not_found; ++n) {
        candidate = dir + name + L"." + std::to_wstring(n);
    }
    return candidate;
}

// The folder of folders that holds path, links resolved, ending with "/".
std::wstring HoldingFolder(const std::wstring& path, const std::vector<std::wstring>& folders) {
    for (const std::wstring& folder : folders) {
        if (!StaysInside(path, folder)) continue;
        const std::wstring real = RealPathOf(folder);
        if (!real.empty()) return real.back() == L'/' ? real : real + L'/';
    }
    return {};
}

// A folder the record says the deployment wrote, which the configurator
// does not find now (the server is down, say). The record is only a file:
// the folder is taken only when nobody but root or we could have made or
// changed it, and never when it holds our own folder or lies in it.
bool IsUsableRecordedFolder(const std::wstring& folder, const std::wstring& programDir) {
    if (folder.empty() || folder.front() != L'/') return false;
    if (FolderWithinAny(folder, {programDir}) || FolderWithinAny(programDir, {folder})) {
        LogWarnW(L"KeltoBase::RestoreWeb, the recorded folder %s is not used: it holds this program", folder);
        return false;
    }
    std::string why;
    if (platform::IsTrustedFolder(WideToUtf8(folder), ::geteuid(), &why)) return true;
    LogWarnW(L"KeltoBase::RestoreWeb, the recorded folder %s is not used: %s", folder, Utf8ToWideLenient(why));
    return false;
}

// The mode a file put back over an existing one gets: its own, unless it
// is exactly what a deployment narrowed the recorded mode to when the file
// came to name a pass phrase; the copy names none, so it opens as it was.
// Any other mode set since is the administrator's and stays.
mode_t ModeToPutBack(mode_t now, mode_t recorded, bool modeRecorded) {
    now &= 07777;
    if (modeRecorded && now != recorded && now == (recorded & kConfigSecretMask)) return recorded;
    return now;
}

// Writes bytes as the file at target, a path with links resolved: the
// entry there is replaced atomically and never followed, so a link planted
// in its place since the backup is replaced, not written through. False,
// with nothing written, when the folder opened lies outside folders.
bool PutCopyAt(const std::wstring& target, const std::string& bytes, mode_t copyMode,
               const std::vector<std::wstring>& folders, bool modeRecorded = false) {
    const std::string path = WideToUtf8(target);
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return false;
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    platform::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) ThrowEx(L"cannot open the folder %s: %s", Utf8ToWideLenient(dir), std::strerror(errno));
    // Where the opened folder really is: a link swapped in on the way since
    // the entry was checked must not take the copy elsewhere.
    const std::wstring opened = RealPathOf(L"/proc/self/fd/" + std::to_wstring(folder.get()));
    if (opened.empty() || !FolderWithinAny(opened, folders)) return false;
    struct stat st {};
    const bool regular = ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    if (const platform::ReplaceFailure f =
            platform::ReplaceEntryAt(folder.get(), name, bytes,
                                     regular ? ModeToPutBack(st.st_mode, copyMode, modeRecorded) : copyMode,
                                     regular ? &st : nullptr)) {
        ThrowEx(L"%s failed for file %s: %s", f.step, target, std::strerror(f.error));
    }
    return true;
}

// While an earlier deployment of ours is in force, the deployment record
// describes it; kept beside the copies, it lets an undo back to that
// configuration keep renewing what it serves. Empty when the record names
// no certificate (no deployment yet, or an undone one).
std::wstring CopyRecordInForce(const std::wstring& backupDir) {
    const std::wstring recordPath = MachineRecordPath();
    struct stat st {};
    if (::stat(WideToUtf8(recordPath).c_str(), &st) != 0) return {};
    DeploymentRecord record;
    std::string bytes;
    try {
        ::ReadDeploymentRecord(recordPath, record);
    } catch (const std::exception&) {
        return {};
    }
    if (record.certExpireTime.wYear == 0 || !ReadFileBytes(recordPath, bytes)) return {};
    const std::wstring copy = FreeBackupPath(backupDir, kRecordCopyName);
    ReplaceSecretFileAtomic(WideToUtf8(copy), bytes);
    return copy;
}

// Our copies in the backup folder that the new record no longer names:
// those the old record named, and the numbered copies of the same files
// left by runs that never removed theirs. Only names this program gives.
void RemoveOldCopies(const std::wstring& backupDir, const std::vector<std::wstring>& oldCopies,
                     const std::vector<std::wstring>& keep) {
    auto kept = [&](const std::wstring& p) { return std::find(keep.begin(), keep.end(), p) != keep.end(); };
    std::error_code ec;
    for (const std::wstring& old : oldCopies) {
        if (StaysInside(old, backupDir) && !kept(old)) fs::remove(WideToUtf8(old), ec);
    }
    std::vector<std::wstring> names;
    for (const std::wstring& k : keep) {
        std::wstring name = FileNameOf(k);
        const std::wstring::size_type dot = name.find_last_of(L'.');
        if (dot != std::wstring::npos && dot + 1 < name.size() &&
            name.find_first_not_of(L"0123456789", dot + 1) == std::wstring::npos) {
            name.resize(dot);
        }
        names.push_back(name);
    }
    for (const fs::directory_entry& e : fs::directory_iterator(WideToUtf8(backupDir), ec)) {
        const std::wstring name = Utf8ToWideLenient(e.path().filename().string());
        for (const std::wstring& base : names) {
            const bool numbered = name.size() > base.size() + 1 && name.compare(0, base.size(), base) == 0 &&
                                  name[base.size()] == L'.' &&
                                  name.find_first_not_of(L"0123456789", base.size() + 1) == std::wstring::npos;
            if ((name == base || numbered) && !kept(backupDir + name) && e.is_regular_file(ec) &&
                !e.is_symlink(ec)) {
                fs::remove(e.path(), ec);
            }
        }
    }
}

}  // namespace

bool KeltoBase::RecordAtBackup(DeploymentRecord& record) {
    CXmlDocument doc;
    if (!doc.LoadFile(BackupXmlPath()) || !doc.FindElement(L"config") || !doc.EnterElement() ||
        !doc.FindElement(kRecordBeforeTag)) {
        return false;
    }
    const std::wstring copy = doc.GetAttribute(L"bakFilePath");
    if (!StaysInside(copy, BackupDir())) return false;
    try {
        ::ReadDeploymentRecord(copy, record);
    } catch (const std::exception&) {
        return false;
    }
    return record.certExpireTime.wYear != 0;
}

std::vector<std::wstring> KeltoBase::ConfigFolders() const { return {run.webRoot}; }

void KeltoBase::LoadBackupRecord(CXmlDocument& doc, bool startAfresh) {
    const std::wstring path = BackupXmlPath();
    const std::string narrow = WideToUtf8(path);
    std::wstring problem;
    struct stat st {};
    const bool exists = ::lstat(narrow.c_str(), &st) == 0;
    const int whyMissing = errno;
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
        ThrowEx(L"cannot load %s: %s", path, std::strerror(whyMissing));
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
        FailUndefined(L"KeltoBase::LoadBackupRecord", L"cannot begin a new record in place of " + path);
    }
}

std::vector<std::wstring> KeltoBase::RestoreBackupFiles(std::vector<std::wstring>& refused,
                                                       std::vector<FileBefore>* before) {
    CXmlDocument doc;
    LoadBackupRecord(doc, false);
    // An undo that succeeded took the copies away with it: nothing is left
    // to put back. Otherwise every copy must be there.
    const bool undone = doc.FindElement(L"deployment") && doc.GetAttribute(L"state") == kStateUndone;
    doc.ResetCurrent();
    const std::wstring backupDir = BackupDir();
    const std::vector<std::wstring> foldersNow = ConfigFolders();
    std::vector<std::wstring> restored;
    // All files go back together or none does: a server restarted on a mix
    // of the deployment's files and the old ones runs on neither.
    std::vector<std::wstring> commitFolders = foldersNow;
    FileChanges changes;
    while (!undone && doc.FindElement(L"operate")) {
        if (doc.GetAttribute(L"type") != L"modifyFile") continue;
        const std::wstring source = doc.GetAttribute(L"srcFilePath");
        const std::wstring backup = doc.GetAttribute(L"bakFilePath");
        const std::wstring recordedReal = doc.GetAttribute(L"realFilePath");
        const std::wstring recordedFolder = doc.GetAttribute(L"configFolder");
        std::vector<std::wstring> folders = foldersNow;
        if (!recordedFolder.empty() && !FolderWithinAny(recordedFolder, foldersNow) &&
            IsUsableRecordedFolder(recordedFolder, ProgramDir())) {
            folders.push_back(recordedFolder);
        }
        // The record is only a file: it may not send a copy anywhere but
        // into this server's own folders, whichever of its paths was changed.
        if (!StaysInside(backup, backupDir) || !EntryStaysInsideAny(source, folders)) {
            LogWarnW(L"KeltoBase::RestoreWeb, refused entry %s <- %s", source, backup);
            refused.push_back(source);
            continue;
        }
        // The file itself, never a link to it; records without the real
        // path (older ones) name the file as the configurator did.
        std::wstring target = recordedReal.empty() ? RealPathOf(source) : recordedReal;
        if (target.empty()) target = source;
        if (!EntryStaysInsideAny(target, folders)) {
            LogWarnW(L"KeltoBase::RestoreWeb, refused entry %s <- %s", target, backup);
            refused.push_back(target);
            continue;
        }
        std::string bytes;
        const std::string bak = WideToUtf8(backup);
        struct stat copy {};
        errno = 0;
        if (::lstat(bak.c_str(), &copy) != 0 || !S_ISREG(copy.st_mode) || !ReadFileBytes(bak, bytes)) {
            const int error = errno ? errno : EINVAL;
            LogErrorW(L"KeltoBase::RestoreWeb, the backup copy %s of %s cannot be read: %s", backup, target,
                      std::strerror(error));
            ThrowEx(L"%s cannot be put back: its backup copy %s cannot be read: %s; no configuration file was changed",
                    target, backup, std::strerror(error));
        }
        const std::string t = WideToUtf8(target);
        struct stat now {};
        const bool regular = ::lstat(t.c_str(), &now) == 0 && S_ISREG(now.st_mode);
        if (before && regular) {
            // What the server runs on now: the way back when it does not
            // come up on the restored files.
            FileBefore was;
            if (ReadFileBytes(t, was.bytes)) {
                was.path = target;
                was.mode = now.st_mode & 07777;
                was.folders = folders;
                before->push_back(std::move(was));
            }
        }
        const std::wstring recordedMode = doc.GetAttribute(kFileModeAttr);
        const mode_t copyMode = RecordedMode(recordedMode, copy.st_mode);
        TreeFileRule rule;
        rule.levels = 1;  // the entry itself is replaced, never followed
        rule.replaceLink = true;
        rule.mode = regular ? ModeToPutBack(now.st_mode, copyMode, IsRecordedMode(recordedMode)) : copyMode;
        if (regular) rule.owner = now;
        changes.AddInTree(target, std::move(bytes), rule);
        for (const std::wstring& f : folders) {
            if (std::find(commitFolders.begin(), commitFolders.end(), f) == commitFolders.end())
                commitFolders.push_back(f);
        }
        restored.push_back(backup);
    }
    if (changes.Empty()) return restored;
    try {
        // A kill before the commit ends leaves its temporaries: recorded
        // first, the next run knows them for ours.
        WrittenFiles record(WideToUtf8(WrittenFilesPath()));
        ConfigCommit commit(commitFolders, std::move(changes));
        commit.NoteTemps(record.TempNotes());
        commit.Commit();
    } catch (const std::exception& e) {
        const std::wstring why = GetExceptionText(e);
        LogErrorW(L"KeltoBase::RestoreWeb, the backed-up configuration cannot be put back: %s", why);
        ThrowEx(L"the backed-up configuration cannot be put back: %s", why);
    }
    return restored;
}

bool KeltoBase::RecordHoldsSomethingToUndo(CXmlDocument& doc) const {
    doc.ResetCurrent();
    // An undo that succeeded marks the record so before it takes the copies
    // away; short of that mark, every file entry is still to be put back,
    // and a copy that has gone missing is the undo's failure to report,
    // never "nothing to undo".
    const bool undone = doc.FindElement(L"deployment") && doc.GetAttribute(L"state") == kStateUndone;
    doc.ResetCurrent();
    while (!undone && doc.FindElement(L"operate")) {
        if (doc.GetAttribute(L"type") == L"modifyFile") return true;
    }
    doc.ResetCurrent();
    return CreatedEntries::AnyStillOurs(doc, ConfigFolders());
}

void KeltoBase::CopyToBackupDir(BackupFileMap& files) {
    const std::wstring dir = BackupDir();
    // An older installation left the folder open to every user; the copies
    // hold the servers' pass phrases.
    if (!platform::MakePrivateFolder(WideToUtf8(dir)))
        LogWarnW(L"KeltoBase::CopyToBackupDir, %s is no private folder of ours: %s", dir, std::strerror(errno));
    std::vector<std::wstring> made;
    try {
        for (auto& [source, backup] : files) {
            backup = FreeBackupPath(dir, FileNameOf(source));
            std::string bytes;
            struct stat st {};
            const std::string src = WideToUtf8(source);
            if (::stat(src.c_str(), &st) != 0 || !ReadFileBytes(src, bytes)) {
                const int error = errno;
                LogErrorW(L"KeltoBase::CopyToBackupDir, cannot read %s", source);
                ThrowEx(L"cannot read %s to back it up: %s", source, std::strerror(error));
            }
            // The copy is ours alone whatever the file's mode: server
            // configurations hold pass phrases. The record keeps the mode.
            try {
                ReplaceSecretFileAtomic(WideToUtf8(backup), bytes);
            } catch (const std::exception& e) {
                LogErrorW(L"KeltoBase::CopyToBackupDir, %s", GetExceptionText(e));
                throw;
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
        const std::vector<std::wstring> folders = ConfigFolders();
        for (const auto& entry : files) {
            if (!StaysInsideAny(entry.first, folders)) {
                LogErrorW(L"KeltoBase::BackupWebConfig, %s leads outside %s", entry.first, run.webRoot);
                ThrowEx(kTextOutsideTree, entry.first);
            }
        }

        // Only the last deployment is described; the copies the old entries
        // name go once the new record is written.
        std::vector<std::wstring> oldCopies;
        for (const wchar_t* tag : {L"operate", kRecordBeforeTag}) {
            doc.ResetCurrent();
            while (doc.FindElement(tag)) {
                oldCopies.push_back(doc.GetAttribute(L"bakFilePath"));
                doc.RemoveElement();
            }
        }
        doc.ResetCurrent();
        while (doc.FindElement()) {
        }

        const std::wstring backupDir = BackupDir();
        CopyToBackupDir(files);
        std::wstring recordCopy;
        try {
            recordCopy = CopyRecordInForce(backupDir);
            if (!recordCopy.empty() &&
                (!doc.AddElement(kRecordBeforeTag) || !doc.SetAttribute(L"bakFilePath", recordCopy))) {
                ThrowEx(L"cannot note the record's copy %s in %s", recordCopy, xmlPath);
            }
            // Besides the path as named: the file it really is (the undo puts
            // the copy there, leaving a link to it a link) and the folder the
            // deployment wrote in (the undo may find the server's folders
            // otherwise, e.g. while it is down).
            for (const auto& [source, backup] : files) {
                const std::wstring real = RealPathOf(source);
                const std::wstring folder = HoldingFolder(source, folders);
                struct stat st {};
                if (real.empty() || folder.empty() || ::stat(WideToUtf8(source).c_str(), &st) != 0)
                    ThrowEx(L"cannot resolve %s", source);
                if (!doc.AddElement(L"operate") || !doc.SetAttribute(L"type", L"modifyFile") ||
                    !doc.SetAttribute(L"srcFilePath", source) || !doc.SetAttribute(L"bakFilePath", backup) ||
                    !doc.SetAttribute(L"realFilePath", real) || !doc.SetAttribute(L"configFolder", folder) ||
                    !doc.SetAttribute(kFileModeAttr, FormatW(L"%o", st.st_mode & 07777))) {
                    ThrowEx(L"cannot note the copy %s of %s in %s", backup, source, xmlPath);
                }
            }
            // The new record replaces the old one already marked as under
            // way: no instant leaves it in force unmarked, with the record
            // kept from before forgotten by the repair.
            NoteDeploymentState(doc, true);
            ReplaceSecretFileAtomic(WideToUtf8(xmlPath), WideToUtf8(doc.GetDocumentText()));
        } catch (const std::exception& e) {
            LogErrorW(L"KeltoBase::BackupWebConfig, %s", GetExceptionText(e));
            std::error_code ec;
            for (const auto& entry : files) fs::remove(WideToUtf8(entry.second), ec);
            if (!recordCopy.empty()) fs::remove(WideToUtf8(recordCopy), ec);
            throw;
        }
        std::vector<std::wstring> keep;
        for (const auto& entry : files) keep.push_back(entry.second);
        if (!recordCopy.empty()) keep.push_back(recordCopy);
        RemoveOldCopies(backupDir, oldCopies, keep);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

bool KeltoBase::PutFilesBack(const std::vector<FileBefore>& before, std::wstring& why) {
    bool all = true;
    for (const FileBefore& f : before) {
        try {
            if (PutCopyAt(f.path, f.bytes, static_cast<mode_t>(f.mode), f.folders)) continue;
            why = FormatW(kTextOutsideTree, f.path);
        } catch (const std::exception& e) {
            why = GetExceptionText(e);
        }
        LogErrorW(L"KeltoBase, %s could not be put back as it was: %s", f.path, why);
        all = false;
    }
    return all;
}
