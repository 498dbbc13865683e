/*
 * Reads the version record from an executable. MappedFile maps the whole file, FindElfSection
 * locates the record's section, and ParseVersionRecord walks its NUL-terminated texts into a
 * VersionRecordData. ReadRecord chains these steps and, when asked, prints which step failed along
 * with an errno code. GetFileVersionString formats the four version numbers and
 * GetVersionInfoString looks up one key. The wide overloads only convert path and key to UTF-8 and
 * call the narrow ones.
 */
#include "common/VersionInfo.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/ElfSection.h"
#include "common/Format.h"
#include "platform/UniqueFd.h"
#include "common/Utf8Conv.h"
#include "common/VersionRecord.h"

namespace {

// A whole file mapped read-only for parsing.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        // A failed open or fstat leaves data_ null and errno in error_, which Valid and Error then
        // report.
        if (!fd || fstat(fd.get(), &st) != 0) {
            error_ = errno;
            return;
        }
        // Directories, devices and empty files are refused before mapping, since a zero-length
        // mmap fails; a directory reports EISDIR and everything else ENOEXEC.
        if (!S_ISREG(st.st_mode) || st.st_size == 0) {
            error_ = S_ISDIR(st.st_mode) ? EISDIR : ENOEXEC;
            return;
        }
        // The descriptor is closed when fd leaves scope, but the mapping stays valid until munmap
        // in the destructor.
        void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (p == MAP_FAILED) {
            error_ = errno;
            return;
        }
        data_ = p;
        size_ = static_cast<std::size_t>(st.st_size);
    }
    ~MappedFile() {
        if (data_ != nullptr) munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool Valid() const { return data_ != nullptr; }
    int Error() const { return error_; }
    std::string_view View() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    int error_ = 0;
};

// Takes the NUL-terminated text at pos and moves past it; false at the end of the data.
bool TakeText(std::string_view data, std::size_t& pos, std::string_view& text) {
    if (pos >= data.size()) return false;
    const std::size_t nul = data.find('\0', pos);
    // Text with no terminating NUL is not taken, so a record cut short ends the parse.
    if (nul == std::string_view::npos) return false;
    text = data.substr(pos, nul - pos);
    pos = nul + 1;
    return true;
}

bool ParseVersionNumbers(std::string_view text, unsigned (&out)[4]) {
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        unsigned value = 0;
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 6)
            value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
        if (pos == start || value > 0xFFFF) return false;
        out[i] = value;
    }
    // Anything after the fourth number, as in '1.2.3.4.5', rejects the text.
    return pos == text.size();
}

std::optional<VersionRecordData> ReadRecord(const std::string& path, bool reportToStdout) {
    auto report = [&](const char* step, int code) {
        if (reportToStdout) std::fputs(FormatA("Error in %s: %d\n", step, code).c_str(), stdout);
    };
    MappedFile file(path);
    if (!file.Valid()) {
        // The step names in these messages are fixed labels, and the codes are errno values.
        report("GetFileVersionInfoSize", file.Error());
        return std::nullopt;
    }
    std::string_view section;
    if (!FindElfSection(file.View(), VANTREO_VERSION_SECTION, section)) {
        report("GetFileVersionInfoSize", ENODATA);
        return std::nullopt;
    }
    std::optional<VersionRecordData> record = ParseVersionRecord(section);
    if (!record) report("VerQueryValue", EINVAL);
    return record;
}

}  // namespace

std::optional<VersionRecordData> ParseVersionRecord(std::string_view section) {
    std::size_t pos = 0;
    std::string_view magic, version;
    if (!TakeText(section, pos, magic) || magic != VANTREO_VERSION_MAGIC || !TakeText(section, pos, version))
        return std::nullopt;
    VersionRecordData record;
    if (!ParseVersionNumbers(version, record.productVersion)) return std::nullopt;
    std::string_view key, value;
    // Pairs run until an empty key or the end of the section; a key whose value has no closing NUL
    // makes the whole record invalid.
    while (TakeText(section, pos, key) && !key.empty()) {
        if (!TakeText(section, pos, value)) return std::nullopt;
        record.strings.emplace_back(key, value);
    }
    return record;
}

std::optional<VersionRecordData> ParseVersionRecordFromElf(std::string_view image) {
    std::string_view section;
    if (!FindElfSection(image, VANTREO_VERSION_SECTION, section)) return std::nullopt;
    return ParseVersionRecord(section);
}

std::wstring GetFileVersionString(const std::string& path) {
    std::optional<VersionRecordData> record = ReadRecord(path, true);
    if (!record) return {};
    const unsigned* v = record->productVersion;
    return FormatW(L"%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
}

std::wstring GetFileVersionString(const std::wstring& path) { return GetFileVersionString(WideToUtf8(path)); }

std::wstring GetVersionInfoString(const std::string& path, std::string_view key) {
    std::optional<VersionRecordData> record = ReadRecord(path, false);
    if (!record) return {};
    for (const auto& [k, v] : record->strings)
        if (k == key && !v.empty()) return Utf8ToWideLenient(v);
    return {};
}

std::wstring GetVersionInfoString(const std::wstring& path, std::wstring_view key) {
    return GetVersionInfoString(WideToUtf8(path), WideToUtf8(key));
}
