// Our certificate files: recorded as ours before they are written, their
// older sets set aside before the server's test and removed once a run is
// served, the temporaries a killed run left, and the backup folders on this
// machine whose copies keep a set.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/CertFiles.h"
#include "deploy/CertSetPrune.h"
#include "deploy/CreatedEntries.h"
#include "deploy/KeltoBase.h"
#include "deploy/WrittenFiles.h"
#include "platform/FileRead.h"
#include "platform/MachineRoot.h"

namespace {

// Backup folders of the programs that deployed here, one a line: the window
// and the renewal service keep their copies apart, and each must keep what
// the other's undo may restore.
constexpr const char* kBackupFolderList = "var/lib/vantreo/BackupFolders";
// Far more than the folders of every program on a machine; a larger list is
// not ours, and while it stands nothing is removed.
constexpr std::size_t kMaxListBytes = 1u << 20;

std::wstring ServiceBackupDir() {
    return Utf8ToWideLenient(platform::MachinePath("var/lib/kestrane/")) + L"Config/Backup/";
}

// False when the list is there but cannot be read whole.
bool ListedBackupDirs(std::vector<std::wstring>& dirs) {
    dirs.clear();
    const std::string path = platform::MachinePath(kBackupFolderList);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
    std::string bytes;
    if (!platform::ReadWholeFile(path, bytes, kMaxListBytes)) {
        LogWarnW(L"KeltoBase, the list of backup folders %s cannot be read whole", Utf8ToWideLenient(path));
        return false;
    }
    std::string::size_type start = 0;
    while (start < bytes.size()) {
        std::string::size_type end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        const std::string line = bytes.substr(start, end - start);
        if (!line.empty() && line.front() == '/' && line.back() == '/') dirs.push_back(Utf8ToWideLenient(line));
        start = end + 1;
    }
    return true;
}

// Notes this program's backup folder for the others; the newest last. A
// folder leaves the list only once it is gone: while it stands it may hold
// a copy an undo puts back.
void NoteOwnBackupDir(const std::wstring& own) {
    std::vector<std::wstring> dirs;
    if (!ListedBackupDirs(dirs)) {
        LogWarnW(L"KeltoBase, this program's backup folder is not noted for the others: their list cannot be read");
        return;
    }
    if (!dirs.empty() && dirs.back() == own) return;
    dirs.erase(std::remove_if(dirs.begin(), dirs.end(),
                              [&](const std::wstring& d) {
                                  struct stat st {};
                                  return d == own || (::lstat(WideToUtf8(d).c_str(), &st) != 0 && errno == ENOENT);
                              }),
               dirs.end());
    dirs.push_back(own);
    std::string text;
    for (const std::wstring& d : dirs) text += WideToUtf8(d) + "\n";
    try {
        const std::string path = platform::MachinePath(kBackupFolderList);
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        ReplaceFileAtomic(path, text, 0644);
    } catch (const std::exception& e) {
        LogWarnW(L"KeltoBase, this program's backup folder is not noted for the others: %s",
                 Utf8ToWideLenient(e.what()));
    }
}

}  // namespace

std::wstring KeltoBase::CertFolder() const { return L""; }

std::wstring KeltoBase::WrittenFilesPath() { return ProgramDir() + L"Config/WrittenFiles"; }

void KeltoBase::NoteCertFiles(const std::vector<CertFile>& files) {
    std::vector<WrittenFile> entries;
    for (const CertFile& f : files) {
        entries.push_back(WrittenFile{WrittenFile::Kind::File, WideToUtf8(f.path), ContentDigest(f.bytes)});
    }
    // A file that no record names would never be told ours: none is written.
    std::wstring why;
    if (!WrittenFiles(WideToUtf8(WrittenFilesPath())).Note(entries, &why)) {
        ThrowEx(L"the certificate files cannot be recorded before they are written: %s", why);
    }
}

void KeltoBase::WriteCertFiles(const CertFiles& files, int levels, pid_t serverPid) {
    const std::vector<CertFile> contents = files.Contents(Issued());
    NoteCertFiles(contents);
    try {
        CertFiles::Write(contents, levels, serverPid);
        std::wstring why;
        if (!NoteCertFilesMade(contents, &why)) ThrowEx(L"the certificate files written are not recorded: %s", why);
    } catch (const std::exception&) {
        // A set that is not whole is no use to anyone: what of it this run
        // made is noted as made, and goes when the run ends in failure.
        if (CreatedEntries* made = RunCreatedEntries()) made->NoteWatched();
        throw;
    }
}

bool KeltoBase::NoteCertFilesMade(const std::vector<CertFile>& files, std::wstring* why) {
    std::vector<WrittenFile> made;
    for (const CertFile& f : files) {
        WrittenFile w{WrittenFile::Kind::File, WideToUtf8(f.path), ContentDigest(f.bytes)};
        if (IdentifyPath(w.path, w.made) && w.made.sha256 == w.digest) made.push_back(std::move(w));
    }
    if (!WrittenFiles(WideToUtf8(WrittenFilesPath())).Note(made, why)) {
        LogWarnW(L"KeltoBase, the certificate files are not recorded as made by this program; they will never be removed");
        return false;
    }
    return true;
}

void KeltoBase::RemoveOwnLeftovers() noexcept {
    try {
        WrittenFiles(WideToUtf8(WrittenFilesPath())).RemoveLeftoverTemps();
    } catch (const std::exception& e) {
        LogWarnW(L"KeltoBase, leftover temporary files stay: %s", Utf8ToWideLenient(e.what()));
    }
}

std::vector<std::wstring> KeltoBase::MachineBackupDirs(bool& known) {
    std::vector<std::wstring> dirs{BackupDir(), ServiceBackupDir()};
    std::vector<std::wstring> listed;
    known = ListedBackupDirs(listed);
    for (const std::wstring& d : listed) {
        if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
    }
    return dirs;
}

void KeltoBase::PruneOldCertSets() noexcept {
    try {
        if (BackupDir() != ServiceBackupDir()) NoteOwnBackupDir(BackupDir());
        CertSetPruneRequest request;
        request.certFolder = CertFolder();
        if (request.certFolder.empty()) return;
        request.folderLevels = kServerCertFileLevels - 1;
        request.keepName = run.certName;
        request.configFolders = CertNamingFolders();
        // The folder of the main configuration, wherever the server's
        // folders are counted from.
        const std::wstring above = request.certFolder.substr(0, request.certFolder.rfind(L'/', request.certFolder.size() - 2) + 1);
        request.configFolders.push_back(above);
        request.configFiles = ConfigFilesInForce();
        // What a kept record names comes back with it when that program's
        // interrupted run is repaired.
        for (const std::wstring& dir : MachineBackupDirs(request.backupFoldersKnown)) {
            request.backupFolders.push_back(dir);
            const std::wstring kept = RecordBeforeDirOf(dir);
            if (!kept.empty()) request.backupFolders.push_back(kept);
        }
        request.stillValid = [this] {
            std::wstring output;
            if (TestWebConfig(output)) return true;
            LogWarnW(L"KeltoBase, without the older certificate sets: %s", output);
            return false;
        };
        WrittenFiles record(WideToUtf8(WrittenFilesPath()));
        if (!record.Load(request.written)) return;
        const CertSetPruneResult result = ::PruneOldCertSets(request);
        std::vector<std::string> forget = result.notOurs;
        for (const std::wstring& name : result.removed) forget.push_back(WideToUtf8(request.certFolder + name));
        record.Forget(forget);
        if (!result.removed.empty())
            LogInfoW(L"KeltoBase, %d older certificate files removed", static_cast<int>(result.removed.size()));
    } catch (const std::exception& e) {
        LogWarnW(L"KeltoBase, older certificate sets stay: %s", Utf8ToWideLenient(e.what()));
    }
}
