/*
 * Path helpers for this program: string edits of slashes and extensions, the program's and other
 * processes' executable paths, environment lookup, and folder creation. Temporary files live in
 * one private folder per process, made lazily by a function-local static PrivateTempFolder on the
 * first GetTempFilePath call and removed at exit.
 */
#include "common/PathTool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/DirTree.h"
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/Utf8Conv.h"
#include "platform/FileKind.h"
#include "platform/MachineEnvironment.h"
#include "platform/Process.h"
#include "platform/SelfPath.h"
#include "platform/UniqueFd.h"

namespace {

// The per-process private folder (mode 0700) under the system's temporary
// folder, made on first use and removed with what it holds when the process
// that made it ends (not when a forked child of it does).
class PrivateTempFolder {
public:
    PrivateTempFolder() {
        // TMPDIR is used only when set to an absolute path; otherwise /tmp.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base == '/' ? base : "/tmp");
        if (pattern.back() != '/') pattern += '/';
        pattern += "vantreo-XXXXXX";
        // mkdtemp creates the folder with mode 0700; on failure path_ stays empty, which
        // GetTempFilePath reports as an empty path.
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~PrivateTempFolder() {
        // owner_ records the creating process, so a forked child that exits leaves the parent's
        // folder in place.
        if (!path_.empty() && getpid() == owner_) RemoveDirRecursive(path_);
    }
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    pid_t owner_ = getpid();
};

std::string PrivateTempDir() {
    static PrivateTempFolder folder;
    return folder.Path();
}

}  // namespace

void CPathTool::AppendSlash(std::wstring& path) {
    if (path.empty()) {
        path = L"/";
        return;
    }
    if (path.back() != L'/' && path.back() != L'\\') path += L'/';
}

void CPathTool::ToForwardSlashes(std::wstring& path) {
    for (wchar_t& c : path)
        if (c == L'\\') c = L'/';
}

void CPathTool::ToBackSlashes(std::wstring& path) {
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
}

std::wstring CPathTool::RemoveExtension(const std::wstring& path) {
    std::size_t dot = path.rfind(L'.');
    // A dot at index 0 or 1 is kept: ".bashrc" and "a.b" come back whole, "/x/y.txt" gives "/x/y".
    if (dot == std::wstring::npos || dot < 2) return path;
    return path.substr(0, dot);
}

std::wstring CPathTool::GetSiblingPath(const std::wstring& path, const std::wstring& name) {
    std::size_t slash = path.rfind(L'/');
    std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
    // A path directly under the root, "/x", gives "/" rather than an empty folder; "/etc/x" with
    // name "y" gives "/etc/y".
    if (slash == 0) folder = L"/";
    if (folder.empty() || folder.back() != L'/') folder += L'/';
    return folder + name;
}

std::wstring CPathTool::GetModulePath() { return Utf8ToWideLenient(platform::SelfExecutablePath()); }

std::wstring CPathTool::GetModuleDir() {
    std::wstring path = GetModulePath();
    std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring CPathTool::ProcessPidToPath(std::uint32_t pid) {
    SetDebugPrivilege(true);
    int error = 0;
    // A pid above INT_MAX cannot be a pid_t, so it is treated as not found.
    std::string path = pid <= static_cast<std::uint32_t>(INT_MAX) ? platform::ProcessImagePath(static_cast<pid_t>(pid), &error)
                                                                  : std::string();
    if (path.empty()) {
        std::printf("CPathTool::ProcessPidToPath - OpenProcess failed; ec: %d; pid: %u\n", error ? error : ESRCH, pid);
        std::fflush(stdout);
        // SetDebugPrivilege(false) only returns true, so these calls pair with the enable but
        // change nothing.
        SetDebugPrivilege(false);
        return {};
    }
    std::wstring result = DevicePathToDosPath(Utf8ToWideLenient(path));
    SetDebugPrivilege(false);
    return result;
}

std::wstring CPathTool::DevicePathToDosPath(const std::wstring& devicePath) {
    if (devicePath.empty() || devicePath.front() != L'/') return {};
    return devicePath;
}

bool CPathTool::SetDebugPrivilege(bool enable) { return !enable || platform::HasProcessDebugCapability(); }

std::wstring CPathTool::GetSystemEnvVar(const std::wstring& name) {
    const std::string narrow = WideToUtf8(name);
    // An empty process variable counts as unset and falls through to the machine environment.
    if (const char* value = std::getenv(narrow.c_str()); value && *value) return Utf8ToWideLenient(value);
    auto machine = platform::ReadMachineEnvironment();
    if (!machine) ThrowEx(TEXT_UNDEFINED);
    auto found = machine->find(narrow);
    if (found == machine->end()) ThrowEx(L"env variable is not exist");
    return Utf8ToWideLenient(found->second);
}

std::wstring CPathTool::GetTempFilePath(const std::wstring& name) {
    const std::string folder = PrivateTempDir();
    if (folder.empty()) return {};
    // A named path is only built, not created.
    if (!name.empty()) return Utf8ToWideLenient(folder) + L"/" + name;
    std::random_device seed;
    std::mt19937 random(seed());
    // O_EXCL makes creation fail with EEXIST on a name clash, which draws another name; up to 100
    // tries, and any other error gives up with an empty path.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = folder + "/" + std::to_string(random() % 2147483647u);
        platform::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd) return Utf8ToWideLenient(path);
        if (errno != EEXIST) return {};
    }
    return {};
}

bool CPathTool::CreateDirectories(const std::wstring& path) {
    // The PATH_MAX check counts wide characters before conversion.
    if (path.empty() || path.size() >= PATH_MAX) return false;
    std::string chain = WideToUtf8(path);
    // The trailing slash makes the loop also reach the last component; for "/a/b" the parts are
    // "", "/a", "/a/b", and the empty one is skipped.
    if (chain.back() != '/') chain += '/';
    for (std::size_t slash = chain.find('/'); slash != std::string::npos; slash = chain.find('/', slash + 1)) {
        std::string part = chain.substr(0, slash);
        if (part.empty() || platform::IsFolder(part)) continue;
        // A file in the way blocks the chain: it is left alone and the call fails.
        if (mkdir(part.c_str(), 0755) != 0 && !(errno == EEXIST && platform::IsFolder(part))) return false;
    }
    return true;
}
