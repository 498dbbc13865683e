#include "deploy/LibraryLookup.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>

#include "common/FileIo.h"

namespace {

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// The folders the loader searches after its cache, as this system's loader
// was built (Debian's multiarch folders first).
std::vector<std::string> DefaultFolders() {
#if defined(__x86_64__)
    return {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"};
#elif defined(__aarch64__)
    return {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib", "/usr/lib"};
#else
    return {"/lib", "/usr/lib"};
#endif
}

// The cache's flags for a library this process's loader takes.
constexpr std::uint32_t kTypeMask = 0x00ff, kElfLibc6 = 0x0003, kRequiredMask = 0xff00;
#if defined(__x86_64__)
constexpr std::uint32_t kOwnRequired = 0x0300;
#elif defined(__aarch64__)
constexpr std::uint32_t kOwnRequired = 0x0a00;
#else
constexpr std::uint32_t kOwnRequired = 0;
#endif

std::uint32_t U32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Every entry named `name` in the loader's cache ("glibc-ld.so.cache1.1",
// alone or after the old format): string offsets count from its header.
std::vector<std::string> FromCache(const std::string& cacheFile, const std::string& name) {
    std::vector<std::string> found;
    std::string bytes;
    if (!ReadFileBytes(cacheFile, bytes, 64u << 20)) return found;
    static constexpr char kMagic[] = "glibc-ld.so.cache1.1";
    const std::size_t base = bytes.find(std::string_view(kMagic, sizeof kMagic - 1));
    constexpr std::size_t kHeader = 48, kEntry = 24;
    if (base == std::string::npos || bytes.size() < base + kHeader) return found;
    const std::uint32_t count = U32(bytes, base + 20);
    if (count > (bytes.size() - base - kHeader) / kEntry) return found;
    auto text = [&](std::uint32_t offset) -> std::string {
        if (base + offset >= bytes.size()) return {};
        const std::size_t end = bytes.find('\0', base + offset);
        if (end == std::string::npos) return {};
        return bytes.substr(base + offset, end - base - offset);
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = base + kHeader + std::size_t{i} * kEntry;
        const std::uint32_t flags = U32(bytes, at);
        if ((flags & kTypeMask) != kElfLibc6) continue;
        if (kOwnRequired != 0 && (flags & kRequiredMask) != kOwnRequired) continue;
        if (text(U32(bytes, at + 4)) != name) continue;
        const std::string value = text(U32(bytes, at + 8));
        if (!value.empty() && value.front() == '/') found.push_back(value);
    }
    return found;
}

// "ENGINESDIR: \"/usr/lib/.../engines-3\"" as the library reports it.
std::string BuiltInEnginesDir() {
    const std::string text = OpenSSL_version(OPENSSL_ENGINES_DIR);
    const std::size_t open = text.find('"'), close = text.rfind('"');
    if (open == std::string::npos || close <= open) return {};
    return text.substr(open + 1, close - open - 1);
}

}  // namespace

std::vector<std::string> FindLibraryAsLoader(const std::string& name, const std::vector<std::string>& libraryPath,
                                             const std::string& cacheFile) {
    for (const std::string& folder : libraryPath) {
        if (IsFile(Join(folder, name))) return {Join(folder, name)};
    }
    std::vector<std::string> cached = FromCache(cacheFile, name);
    if (!cached.empty()) return cached;
    for (const std::string& folder : DefaultFolders()) {
        if (IsFile(Join(folder, name))) return {Join(folder, name)};
    }
    return {};
}

std::string OpenSslEngineFile(const std::string& id, const std::map<std::string, std::string>& env,
                              const std::string& workDir) {
    std::string file = id;
    if (id.find('/') == std::string::npos) {
        const auto set = env.find("OPENSSL_ENGINES");
        file = Join(set != env.end() ? set->second : BuiltInEnginesDir(), id + ".so");
    }
    if (!file.empty() && file.front() == '/') return file;
    return (std::filesystem::path(workDir.empty() ? "/" : workDir) / file).string();
}
