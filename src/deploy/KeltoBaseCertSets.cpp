// Removal of our older certificate sets once a run is served, and the
// backup folders on this machine whose copies keep a set.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/AtomicFile.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/CertFiles.h"
#include "deploy/CertSetPrune.h"
#include "deploy/KeltoBase.h"
#include "platform/FileRead.h"
#include "platform/MachineRoot.h"

namespace {

// Backup folders of the programs that deployed here, one a line: the window
// and the renewal service keep their copies apart, and each must keep what
// the other's undo may restore.
constexpr const char* kBackupFolderList = "var/lib/vantreo/BackupFolders";
constexpr std::size_t kMaxListBytes = 64 * 1024;
constexpr std::size_t kMaxListed = 8;

std::wstring ServiceBackupDir() {
    return Utf8ToWideLenient(platform::MachinePath("var/lib/kestrane/")) + L"Config/Backup/";
}

std::vector<std::wstring> ListedBackupDirs() {
    std::vector<std::wstring> dirs;
    std::string bytes;
    if (!platform::ReadWholeFile(platform::MachinePath(kBackupFolderList), bytes, kMaxListBytes)) return dirs;
    std::string::size_type start = 0;
    while (start < bytes.size()) {
        std::string::size_type end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        const std::string line = bytes.substr(start, end - start);
        if (!line.empty() && line.front() == '/' && line.back() == '/') dirs.push_back(Utf8ToWideLenient(line));
        start = end + 1;
    }
    return dirs;
}

// Notes this program's backup folder for the others; the newest last.
void NoteOwnBackupDir(const std::wstring& own) {
    std::vector<std::wstring> dirs = ListedBackupDirs();
    if (!dirs.empty() && dirs.back() == own) return;
    dirs.erase(std::remove(dirs.begin(), dirs.end(), own), dirs.end());
    dirs.push_back(own);
    if (dirs.size() > kMaxListed) dirs.erase(dirs.begin(), dirs.end() - kMaxListed);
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

std::vector<std::wstring> KeltoBase::MachineBackupDirs() {
    std::vector<std::wstring> dirs{BackupDir(), ServiceBackupDir()};
    for (const std::wstring& d : ListedBackupDirs()) {
        if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
    }
    return dirs;
}

void KeltoBase::RemoveOldCertSets() noexcept {
    try {
        if (BackupDir() != ServiceBackupDir()) NoteOwnBackupDir(BackupDir());
        CertSetPruneRequest request;
        request.certFolder = CertFolder();
        if (request.certFolder.empty()) return;
        request.folderLevels = kServerCertFileLevels - 1;
        request.keepName = run.certName;
        request.configFolders = ConfigFolders();
        // The folder of the main configuration, wherever the server's
        // folders are counted from.
        const std::wstring above = request.certFolder.substr(0, request.certFolder.rfind(L'/', request.certFolder.size() - 2) + 1);
        request.configFolders.push_back(above);
        request.backupFolders = MachineBackupDirs();
        request.stillValid = [this] {
            std::wstring output;
            return TestWebConfig(output);
        };
        const CertSetPruneResult result = PruneOldCertSets(request);
        if (!result.removed.empty()) {
            LogInfoW(L"KeltoBase, %d older certificate files removed from %s", static_cast<int>(result.removed.size()),
                     request.certFolder);
        }
    } catch (const std::exception& e) {
        LogWarnW(L"KeltoBase, older certificate sets stay: %s", Utf8ToWideLenient(e.what()));
    }
}
