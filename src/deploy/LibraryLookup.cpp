/*
 * Finds the files a process would take for a library or engine given by name, without loading
 * anything. FindLibraryAsLoader tries LD_LIBRARY_PATH folders, then the loader's binary cache,
 * then built-in default folders. ProgramRunPath reads a program's ELF program headers and dynamic
 * section to get its DT_RPATH and DT_RUNPATH folders. OpenSslEngineFile resolves an engine id
 * through OPENSSL_ENGINES or the library's built-in folder.
 */
#include "deploy/LibraryLookup.h"

#include <elf.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdint>
#include <bit>
#include <cstring>
#include <filesystem>

#include "common/FileIo.h"

namespace {

// stat follows links, and anything but a folder counts, including a link to a file.
bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string Join(const std::string& folder, const std::string& name) {
    // An empty folder gives the bare name.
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

// Native byte order. The caller keeps at + 4 inside bytes.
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
    // The magic is searched anywhere, so a cache that starts with the old format still works; all
    // string offsets count from it.
    const std::size_t base = bytes.find(std::string_view(kMagic, sizeof kMagic - 1));
    constexpr std::size_t kHeader = 48, kEntry = 24;
    if (base == std::string::npos || bytes.size() < base + kHeader) return found;
    const std::uint32_t count = U32(bytes, base + 20);
    // Caps count so every entry lies inside the file. Example: 1000 bytes after the header allow
    // at most 41 entries (1000 / 24).
    if (count > (bytes.size() - base - kHeader) / kEntry) return found;
    // An out-of-range offset or an unterminated string reads as empty, which then fails the
    // absolute-path test below.
    auto text = [&](std::uint32_t offset) -> std::string {
        if (base + offset >= bytes.size()) return {};
        const std::size_t end = bytes.find('\0', base + offset);
        if (end == std::string::npos) return {};
        return bytes.substr(base + offset, end - base - offset);
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = base + kHeader + std::size_t{i} * kEntry;
        const std::uint32_t flags = U32(bytes, at);
        // Only entries whose flags match the kind this process's loader takes. Where kOwnRequired
        // is 0 the high flag byte is not compared.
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
    // The text between the first and last double quote. Without them the result is empty, and
    // OpenSslEngineFile then makes "<id>.so" relative to workDir.
    const std::string text = OpenSSL_version(OPENSSL_ENGINES_DIR);
    const std::size_t open = text.find('"'), close = text.rfind('"');
    if (open == std::string::npos || close <= open) return {};
    return text.substr(open + 1, close - open - 1);
}

template <typename T>
bool ReadAt(const std::string& bytes, std::uint64_t at, T& out) {
    // Testing at > size first keeps size - at from wrapping around.
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
    std::memcpy(&out, bytes.data() + at, sizeof(T));
    return true;
}

// Where a virtual address of the file's loaded image lies in the file.
bool FileOffset(const std::vector<Elf64_Phdr>& loads, std::uint64_t address, std::uint64_t& offset) {
    // Example: a PT_LOAD with p_vaddr 4096, p_offset 2048 and p_filesz 1024 maps address 4608 to
    // offset 2560.
    for (const Elf64_Phdr& p : loads) {
        if (address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz) {
            offset = p.p_offset + (address - p.p_vaddr);
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string> ProgramRunPath(const std::string& program) {
    std::vector<std::string> folders;
    std::string bytes;
    if (!ReadFileBytes(program, bytes, 256u << 20)) return folders;
    Elf64_Ehdr header{};
    // Only a 64-bit ELF in this machine's byte order, with program headers of Elf64_Phdr's size,
    // is read with the structs below.
    if (!ReadAt(bytes, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB) ||
        header.e_phentsize != sizeof(Elf64_Phdr)) {
        return folders;
    }
    std::vector<Elf64_Phdr> loads;
    Elf64_Phdr dynamic{};
    bool hasDynamic = false;
    for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr p{};
        // A truncated program-header table gives no folders at all.
        if (!ReadAt(bytes, header.e_phoff + std::uint64_t{i} * sizeof p, p)) return folders;
        if (p.p_type == PT_LOAD) loads.push_back(p);
        if (p.p_type == PT_DYNAMIC) dynamic = p, hasDynamic = true;
    }
    if (!hasDynamic) return folders;
    std::uint64_t strtab = 0;
    std::vector<std::uint64_t> paths;  // offsets into the string table
    // Stops at DT_NULL or at the end of the segment. DT_STRTAB holds an address, not a file
    // offset, hence the FileOffset call below.
    for (std::uint64_t at = dynamic.p_offset; at + sizeof(Elf64_Dyn) <= dynamic.p_offset + dynamic.p_filesz;
         at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d{};
        if (!ReadAt(bytes, at, d) || d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
        if (d.d_tag == DT_RPATH || d.d_tag == DT_RUNPATH) paths.push_back(d.d_un.d_val);
    }
    std::uint64_t table = 0;
    if (paths.empty() || !FileOffset(loads, strtab, table)) return folders;
    std::error_code error;
    const std::string origin = std::filesystem::canonical(program, error).parent_path().string();
    for (const std::uint64_t offset : paths) {
        if (table + offset >= bytes.size()) continue;
        const std::size_t begin = static_cast<std::size_t>(table + offset);
        const std::size_t end = bytes.find('\0', begin);
        if (end == std::string::npos) continue;
        std::string list = bytes.substr(begin, end - begin);
        for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
            // The search resumes after the inserted folder, so an origin that itself contains
            // "$ORIGIN" is not expanded again.
            for (std::size_t at = 0; (at = list.find(token, at)) != std::string::npos; at += origin.size())
                list.replace(at, std::strlen(token), origin);
        }
        // at may reach list.size() so the last piece is read. Empty pieces are skipped: "a::b"
        // gives "a" and "b".
        for (std::size_t at = 0; at <= list.size();) {
            std::size_t colon = list.find(':', at);
            if (colon == std::string::npos) colon = list.size();
            if (colon > at && !error) folders.push_back(list.substr(at, colon - at));
            at = colon + 1;
        }
    }
    return folders;
}

std::vector<std::string> FindLibraryAsLoader(const std::string& name, const std::vector<std::string>& libraryPath,
                                             const std::string& cacheFile) {
    // The first library-path hit returns one file; the cache can return several entries.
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
    // An id with a '/' is taken as a path as it stands.
    if (id.find('/') == std::string::npos) {
        const auto set = env.find("OPENSSL_ENGINES");
        file = Join(set != env.end() ? set->second : BuiltInEnginesDir(), id + ".so");
    }
    if (!file.empty() && file.front() == '/') return file;
    // A relative file is joined to workDir, or to "/" when workDir is empty, without resolving
    // links.
    return (std::filesystem::path(workDir.empty() ? "/" : workDir) / file).string();
}
