#include "app/UpdateInstall.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/AppConstants.h"
#include "app/UpdatePackage.h"
#include "common/CompareVersion.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/VersionInfo.h"
#include "platform/DigestHex.h"
#include "platform/FileRead.h"
#include "platform/Spawn.h"
#include "platform/UniqueFd.h"

namespace {

bool Fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// Reads a regular file of the update folder, never through a link, up to limit bytes.
bool ReadUpdateFile(const std::string& path, std::uint64_t limit, std::string& bytes) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
        return false;
    return platform::ReadWholeFile(path, bytes, static_cast<std::size_t>(limit));
}

bool IsKeptState(const std::string& path) {
    return path.rfind("Config/", 0) == 0 || path.rfind("RunLog/", 0) == 0;
}

// Makes the folders of relative below base, refusing a step that is a link
// or no folder, so that nothing is written outside the installation.
bool MakeFoldersBelow(const std::string& base, const std::string& relative) {
    std::string path = base;
    std::size_t start = 0;
    for (std::size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
        path += "/" + relative.substr(start, slash - start);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
        } else if (errno != ENOENT || mkdir(path.c_str(), 0755) != 0) {
            return false;
        }
    }
    return true;
}

bool WriteAllAndSync(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fsync(fd) == 0;
}

// One file on its way into the installation.
struct StagedFile {
    std::string target;
    std::string temp;     // the new content under a temporary name
    std::string backup;   // a second name of the old file while it is replaced
    bool hadOld = false;
    bool placed = false;
};

// Removes what a failed or finished installation leaves behind and, unless
// committed, puts the old files back.
class Transaction {
public:
    ~Transaction() {
        for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
            if (!committed_ && it->placed) {
                if (it->hadOld) rename(it->backup.c_str(), it->target.c_str());
                else unlink(it->target.c_str());
            }
            if (!it->temp.empty()) unlink(it->temp.c_str());
            if (!it->backup.empty()) unlink(it->backup.c_str());
        }
    }
    std::vector<StagedFile>& Files() { return files_; }
    void Commit() { committed_ = true; }

private:
    std::vector<StagedFile> files_;
    bool committed_ = false;
};

}  // namespace

std::string UpdateInstallFolder(const std::string& programDir) {
    // Only a folder that is itself the update folder counts: the name as a
    // part of a longer folder name, or a folder further down, is no update
    // folder (its "installation" would be some unrelated parent).
    const std::string suffix = "/" + WideToUtf8(kUpdateFolderName) + "/";
    if (!programDir.ends_with(suffix)) return {};
    return programDir.substr(0, programDir.size() - suffix.size() + 1);
}

bool InstallUpdateFiles(const std::string& updateDir, const std::string& installDir, const std::string& exeName,
                        std::string_view publisherCertPem, std::string* why) {
    std::string manifestText, signature;
    if (!ReadUpdateFile(updateDir + "/" + kManifestName, kManifestMaxBytes, manifestText) ||
        !ReadUpdateFile(updateDir + "/" + kManifestSignatureName, kSignatureMaxBytes, signature))
        return Fail(why, "the update folder holds no signed manifest");
    PackageManifest manifest;
    if (!VerifyManifest(manifestText, signature, publisherCertPem, manifest, why)) return false;
    const std::wstring installed = GetFileVersionString(installDir + exeName);
    if (!installed.empty() && CompareVersion(manifest.version, installed) < 0)
        return Fail(why, "the update (" + WideToUtf8(manifest.version) + ") is older than the installed program (" +
                             WideToUtf8(installed) + ")");

    Transaction transaction;
    for (const auto& [path, file] : manifest.files) {
        StagedFile staged;
        staged.target = installDir + path;
        struct stat st;
        const bool exists = lstat(staged.target.c_str(), &st) == 0;
        if (exists && IsKeptState(path)) continue;
        if (exists && S_ISDIR(st.st_mode)) return Fail(why, "a folder stands where " + path + " belongs");
        std::string bytes;
        if (!ReadUpdateFile(updateDir + "/" + path, file.size, bytes) || bytes.size() != file.size ||
            platform::Sha256Hex(bytes.data(), bytes.size()) != file.sha256)
            return Fail(why, "file \"" + path + "\" of the update folder does not match its manifest");
        if (!MakeFoldersBelow(installDir, path)) return Fail(why, "cannot make the folders of " + path);
        staged.hadOld = exists;
        staged.temp = staged.target + ".update-XXXXXX";
        platform::UniqueFd fd(mkstemp(staged.temp.data()));
        if (!fd) {
            staged.temp.clear();
            return Fail(why, "cannot write beside " + staged.target + ": " + std::strerror(errno));
        }
        transaction.Files().push_back(staged);
        if (fchmod(fd.get(), file.mode) != 0 || !WriteAllAndSync(fd.get(), bytes))
            return Fail(why, "cannot write " + transaction.Files().back().temp + ": " + std::strerror(errno));
    }

    // Every new file is complete on disk; now each replaces its old one,
    // which keeps a second name until the whole set is in place.
    for (StagedFile& staged : transaction.Files()) {
        if (staged.hadOld) {
            staged.backup = staged.target + ".previous-XXXXXX";
            platform::UniqueFd reserve(mkstemp(staged.backup.data()));
            if (!reserve || rename(staged.target.c_str(), staged.backup.c_str()) != 0) {
                if (!reserve) staged.backup.clear();
                return Fail(why, "cannot set aside " + staged.target + ": " + std::strerror(errno));
            }
        }
        if (rename(staged.temp.c_str(), staged.target.c_str()) != 0) {
            if (staged.hadOld) rename(staged.backup.c_str(), staged.target.c_str());
            return Fail(why, "cannot put " + staged.target + " in place: " + std::strerror(errno));
        }
        staged.temp.clear();
        staged.placed = true;
    }
    transaction.Commit();
    return true;
}

bool FinishSelfUpdate(const std::string& programDir, const std::string& exeName, std::string_view publisherCertPem,
                      const ProgramStarter& start) {
    const std::string installDir = UpdateInstallFolder(programDir);
    if (installDir.empty()) {
        LogWarn("FinishSelfUpdate, %s is no update folder", programDir);
        return false;
    }
    std::string why;
    if (InstallUpdateFiles(programDir, installDir, exeName, publisherCertPem, &why))
        LogInfo("FinishSelfUpdate, installed %s into %s", programDir, installDir);
    else
        LogError("FinishSelfUpdate, %s not installed into %s: %s", programDir, installDir, why);

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<std::string> argv{installDir + exeName};
    const bool started = start ? start(argv) : platform::StartDetached(argv, "");
    if (!started) LogError("FinishSelfUpdate, cannot start %s", argv[0]);
    return true;
}
