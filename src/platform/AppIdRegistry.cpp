/*
 * Stores registration values as small files, in one folder per GUID under the machine root. Every
 * operation first checks the GUID's shape and, for values, the value name, so neither can contain
 * a slash or a dot. CreateKey makes the folder chain. The value operations need the key folder to
 * exist as a real directory, not a link, before they replace, read or unlink a value file. Results
 * are errno values, with 0 for success.
 */
#include "platform/AppIdRegistry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/AtomicReplace.h"
#include "platform/FileRead.h"
#include "platform/MachineRoot.h"

namespace platform {
namespace {

// "{8-4-4-4-12}" hexadecimal.
bool IsGuid(const std::string& id) {
    // Each 'x' stands for one hexadecimal digit of either case; every other character, braces
    // included, must match exactly.
    static const char kShape[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    // 38 characters: the size of the array less its terminating null.
    if (id.size() != sizeof kShape - 1) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (kShape[i] == 'x' ? !std::isxdigit(static_cast<unsigned char>(id[i])) : id[i] != kShape[i]) return false;
    }
    return true;
}

bool IsValueName(const std::string& name) {
    // 1 to 64 letters, digits or underscores.
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// lstat does not follow links, so a link to a folder is refused with ENOTDIR.
bool IsRealDir(const std::string& path, int* error) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        if (error) *error = errno;
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        if (error) *error = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace

std::string AppIdRegistry::KeyPath(const std::string& appId) {
    // An invalid GUID gives the empty path, which each caller turns into EINVAL.
    return IsGuid(appId) ? MachinePath("var/lib/vantreo/appid/") + appId : std::string();
}

int AppIdRegistry::CreateKey(const std::string& appId) {
    const std::string key = KeyPath(appId);
    if (key.empty()) return EINVAL;
    // The parents are made one by one and their errors are ignored; a real failure shows up in the
    // key's own mkdir.
    for (const char* part : {"var", "var/lib", "var/lib/vantreo", "var/lib/vantreo/appid"}) {
        mkdir(MachinePath(part).c_str(), 0755);
    }
    // An existing key is accepted, but only when it is a real directory.
    if (mkdir(key.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    int error = 0;
    return IsRealDir(key, &error) ? 0 : error;
}

bool AppIdRegistry::KeyExists(const std::string& appId, int* error) {
    // Reset so that a true result reports 0.
    if (error) *error = 0;
    const std::string key = KeyPath(appId);
    if (key.empty()) {
        if (error) *error = EINVAL;
        return false;
    }
    return IsRealDir(key, error);
}

int AppIdRegistry::SetValue(const std::string& appId, const std::string& name, const std::string& value) {
    int error = 0;
    if (!IsValueName(name)) return EINVAL;
    if (!KeyExists(appId, &error)) return error;
    // In Exact mode the value file always gets 0644, whatever an earlier file had.
    ReplaceFailure failure = AtomicReplaceFile(KeyPath(appId) + "/" + name, value, 0644, ReplaceMode::Exact);
    // A failure without an errno still reports EIO, never 0.
    return failure ? (failure.error ? failure.error : EIO) : 0;
}

std::optional<std::string> AppIdRegistry::ReadValue(const std::string& appId, const std::string& name, int* error) {
    if (error) *error = 0;
    if (!IsValueName(name)) {
        if (error) *error = EINVAL;
        return std::nullopt;
    }
    if (!KeyExists(appId, error)) return std::nullopt;
    const std::string path = KeyPath(appId) + "/" + name;
    struct stat info {};
    // A missing value and one that is not a regular file (a link or a folder) both read as ENOENT.
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        if (error) *error = ENOENT;
        return std::nullopt;
    }
    std::string bytes;
    // Any read failure, a value over 4096 bytes included, is EIO.
    if (!ReadWholeFile(path, bytes, 4096)) {
        if (error) *error = EIO;
        return std::nullopt;
    }
    return bytes;
}

int AppIdRegistry::DeleteValue(const std::string& appId, const std::string& name) {
    int error = 0;
    if (!IsValueName(name)) return EINVAL;
    if (!KeyExists(appId, &error)) return error;
    // An absent value gives unlink's ENOENT.
    if (unlink((KeyPath(appId) + "/" + name).c_str()) != 0) return errno;
    return 0;
}

}  // namespace platform
