/*
 * Reads a ZIP archive's central directory once at opening and serves entry information and
 * extraction from it. Open records the current folder, opens the source and calls ReadDirectory,
 * which finds the last end record, allows for bytes placed before the archive and fills entries_
 * with one CentralEntry per directory record. GetEntry and every extraction check the local header
 * against its CentralEntry first. At most one ZipEntryStream is open at a time; memoryIndex_ marks
 * it as a memory extraction continuing over several calls.
 */
#include "common/ZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/AnsiConv.h"
#include "common/Utf8Conv.h"
#include "common/ZipEntryStream.h"
#include "platform/TreeFile.h"
#include "platform/UniqueFd.h"

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// The end record with the longest comment must begin within this tail.
constexpr std::uint64_t kEndSearchSpan = 65535;
constexpr std::size_t kCopyChunk = 16384;
// Seconds between the FILETIME epoch and the Unix epoch.
constexpr std::uint64_t kUnixEpochInFileTimeSeconds = 11644473600ULL;

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

ZipFileTime UnixToFileTime(std::int64_t seconds) {
    std::int64_t since1601 = seconds + static_cast<std::int64_t>(kUnixEpochInFileTimeSeconds);
    // Earlier times clamp to 0; Unix time 0 gives 11644473600 × 10^7 intervals.
    return since1601 < 0 ? 0 : static_cast<ZipFileTime>(since1601) * 10000000ULL;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
    // Years are counted from March so the leap day falls last, and 400-year eras of 146097 days
    // keep negative years exact; year 1980, month 1, day 1 gives 3652.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The DOS stamp is taken as is, without a time-zone conversion; an invalid
// stamp gives 0.
ZipFileTime DosToFileTime(std::uint16_t date, std::uint16_t time) {
    // The date packs day (5 bits), month (4) and years since 1980 (7); the time packs halved
    // seconds (5), minutes (6) and hours (5). Date 0x0021 is 1980, month 1, day 1.
    unsigned day = date & 31, month = (date >> 5) & 15;
    int year = 1980 + (date >> 9);
    unsigned sec = (time & 31) * 2, min = (time >> 5) & 63, hour = time >> 11;
    if (day == 0 || month == 0 || month > 12 || hour > 23 || min > 59 || sec > 59) return 0;
    std::int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec;
    return UnixToFileTime(seconds);
}

timespec FileTimeToTimespec(ZipFileTime t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(static_cast<std::int64_t>(t / 10000000ULL) -
                                    static_cast<std::int64_t>(kUnixEpochInFileTimeSeconds));
    ts.tv_nsec = static_cast<long>(t % 10000000ULL) * 100;
    return ts;
}

std::uint32_t AttributesFromExternal(std::uint32_t a) {
    std::uint32_t attr = kZipAttrNormal;
    // Directory when bit 4 or bit 30 is set; read-only when bit 0 is set or bit 23 is clear, so
    // 0x10 gives normal, directory and read-only.
    if ((a & (1u << 30)) || (a & (1u << 4))) attr = kZipAttrNormal | kZipAttrDirectory;
    if (a & (1u << 5)) attr |= kZipAttrArchive;
    if (a & (1u << 1)) attr |= kZipAttrHidden;
    if (a & (1u << 2)) attr |= kZipAttrSystem;
    if ((a & 1u) || !(a & (1u << 23))) attr |= kZipAttrReadOnly;
    return attr;
}

// Names flagged as UTF-8, or that are valid UTF-8, are read as UTF-8; others
// come from older tools that wrote the system's ANSI code page.
std::wstring DecodeName(const std::string& raw, std::uint16_t flags) {
    // An unflagged name that is not valid UTF-8 makes Utf8ToWide throw, and the catch sends it to
    // AnsiToWide.
    if (flags & (1u << 11)) return Utf8ToWideLenient(raw);
    try {
        return Utf8ToWide(raw);
    } catch (const std::exception&) {
        return AnsiToWide(raw);
    }
}

wchar_t FoldAscii(wchar_t c) { return (c >= L'a' && c <= L'z') ? c - L'a' + L'A' : c; }

// Only ASCII letters fold, so with ignoreCase "abc" matches "ABC" while non-ASCII letters must
// match exactly.
bool SameName(const std::wstring& a, const std::wstring& b, bool ignoreCase) {
    if (a.size() != b.size()) return false;
    if (!ignoreCase) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

// The part of a resolved path below the base folder, without empty and "."
// elements ("./a//b" is "a/b").
std::string BelowBase(const std::string& path, std::size_t baseLength) {
    std::string relative;
    for (std::size_t at = baseLength; at <= path.size();) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") relative += (relative.empty() ? "" : "/") + part;
        at = slash + 1;
    }
    return relative;
}

// Creates the folder base/relative, element by element and outermost first,
// never through a link (see platform/TreeFile.h); an existing folder is fine.
bool CreateFolderBelow(const std::string& base, const std::string& relative) {
    platform::UniqueFd parent;
    std::string leaf;
    // A non-zero result means failure; on success parent is the folder holding the last element,
    // named by leaf.
    if (platform::OpenFolderBelow(base, relative, true, 0755, parent, leaf)) return false;
    if (mkdirat(parent.get(), leaf.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // EEXIST is accepted above, so this no-follow check is what rejects a link or file already at
    // leaf.
    return fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const unsigned char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        // Interrupted writes are retried; a zero-byte write counts as failure so the loop cannot
        // spin.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

ZipArchive::ZipArchive() = default;
ZipArchive::~ZipArchive() { Close(); }

int ZipArchive::Open(const void* source, std::size_t length, int kind) {
    if (source_.IsOpen()) return kZipAlreadyOpen;
    char cwd[PATH_MAX];
    // The base is fixed at opening, so a later change of the current folder does not move file
    // targets.
    baseFolder_ = getcwd(cwd, sizeof cwd) ? cwd : "";
    if (baseFolder_.empty() || baseFolder_.back() != '/') baseFolder_ += '/';

    int rc;
    if (!source) return kZipBadArgs;
    switch (kind) {
    case kZipHandle: rc = source_.OpenHandle(*static_cast<const int*>(source)); break;
    case kZipFileName: rc = source_.OpenFile(WideToUtf8(static_cast<const wchar_t*>(source))); break;
    case kZipMemory: rc = source_.OpenMemory(source, length); break;
    default: return kZipBadArgs;
    }
    if (rc == kZipOk) rc = ReadDirectory();
    // Any failure, including a bad directory, leaves the archive closed so Open can be called
    // again.
    if (rc != kZipOk) Close();
    return rc;
}

int ZipArchive::ReadDirectory() {
    const std::uint64_t size = source_.Size();
    if (size < kEndRecordSize) return kZipBadArchive;
    const std::uint64_t span = std::min(size, kEndSearchSpan);
    const std::uint64_t tailStart = size - span;
    std::vector<unsigned char> tail(span);
    if (!source_.ReadAt(tailStart, tail.data(), tail.size())) return kZipBadArchive;

    // The last end record in the file wins (searching from the end).
    std::uint64_t recordPos = 0;
    bool found = false;
    // The first candidate is the last offset where a whole 22-byte record fits in the tail,
    // keeping the reads below inside it.
    for (std::size_t i = tail.size() - kEndRecordSize + 1; i-- > 0;) {
        if (Le32(&tail[i]) == kEndSignature) {
            recordPos = tailStart + i;
            found = true;
            break;
        }
    }
    if (!found || recordPos == 0) return kZipBadArchive;

    const unsigned char* r = &tail[recordPos - tailStart];
    std::uint16_t disk = Le16(r + 4), cdDisk = Le16(r + 6);
    std::uint16_t entriesHere = Le16(r + 8), entriesTotal = Le16(r + 10);
    std::uint32_t cdSize = Le32(r + 12), cdOffset = Le32(r + 16);
    // Only single-disk archives pass: both disk numbers 0 and equal entry counts.
    if (disk != 0 || cdDisk != 0 || entriesHere != entriesTotal) return kZipBadEndRecord;
    if (static_cast<std::uint64_t>(cdOffset) + cdSize > recordPos) return kZipBadEndRecord;
    // With 100 bytes prepended, cdOffset 500, cdSize 200 and the end record at 800, bytesBefore is
    // 100: the directory is read at 600 and every local header offset gains 100.
    const std::uint64_t bytesBefore = recordPos - (static_cast<std::uint64_t>(cdOffset) + cdSize);

    std::vector<unsigned char> cd(cdSize);
    if (!source_.ReadAt(cdOffset + bytesBefore, cd.data(), cd.size())) return kZipBadArchive;
    entries_.clear();
    entries_.reserve(entriesTotal);
    std::size_t p = 0;
    for (unsigned i = 0; i < entriesTotal; ++i) {
        // Each record is bounds-checked before its fixed fields and again with its variable parts,
        // so a short directory fails with kZipBadEndRecord.
        if (cd.size() - p < kCentralHeaderSize || Le32(&cd[p]) != kCentralSignature) return kZipBadEndRecord;
        const unsigned char* h = &cd[p];
        std::size_t nameLen = Le16(h + 28), extraLen = Le16(h + 30), commentLen = Le16(h + 32);
        std::size_t recordLen = kCentralHeaderSize + nameLen + extraLen + commentLen;
        if (cd.size() - p < recordLen) return kZipBadEndRecord;
        CentralEntry e;
        e.flags = Le16(h + 8);
        e.method = Le16(h + 10);
        e.dosTime = Le16(h + 12);
        e.dosDate = Le16(h + 14);
        e.crc = Le32(h + 16);
        e.compressedSize = Le32(h + 20);
        e.uncompressedSize = Le32(h + 24);
        e.externalAttributes = Le32(h + 38);
        e.localHeaderOffset = Le32(h + 42) + bytesBefore;
        e.rawName.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), nameLen);
        e.name = DecodeName(e.rawName, e.flags);
        entries_.push_back(std::move(e));
        p += recordLen;
    }
    return kZipOk;
}

int ZipArchive::CheckLocalHeader(const CentralEntry& e, std::uint64_t* dataOffset, std::string* extra) const {
    unsigned char h[kLocalHeaderSize];
    if (!source_.ReadAt(e.localHeaderOffset, h, sizeof h)) return kZipLocalHeaderRead;
    // Only methods 0 and 8 pass, and the local method must equal the directory's.
    std::uint16_t method = Le16(h + 8);
    if (Le32(h) != kLocalSignature || method != e.method || (method != 0 && method != 8))
        return kZipLocalHeaderMismatch;
    // With a data descriptor the local header may hold zeros instead.
    if (!(e.flags & 8) &&
        (Le32(h + 14) != e.crc || Le32(h + 18) != e.compressedSize || Le32(h + 22) != e.uncompressedSize))
        return kZipLocalHeaderMismatch;
    // Only the name's length is compared, not its bytes; the data begins after the local extra
    // field, whose length may differ from the directory's.
    std::size_t nameLen = Le16(h + 26), extraLen = Le16(h + 28);
    if (nameLen != e.rawName.size()) return kZipLocalHeaderMismatch;
    extra->resize(extraLen);
    if (!source_.ReadAt(e.localHeaderOffset + kLocalHeaderSize + nameLen, extra->data(), extraLen))
        return kZipLocalHeaderRead;
    *dataOffset = e.localHeaderOffset + kLocalHeaderSize + nameLen + extraLen;
    return kZipOk;
}

int ZipArchive::GetEntry(int index, ZipEntry* entry) {
    // Index -1 reports the entry count in entry->index; any other index must be below
    // EntryCount().
    if (!entry || index < -1 || index >= EntryCount()) return kZipBadArgs;
    // An unfinished memory extraction is dropped, so a later ExtractToMemory for it starts from
    // the first byte.
    if (memoryIndex_ >= 0) CloseEntry();
    if (index == -1) {
        *entry = ZipEntry{};
        entry->index = EntryCount();
        return kZipOk;
    }
    if (index == lastIndex_) {
        *entry = lastEntry_;
        return kZipOk;
    }
    const CentralEntry& e = entries_[index];
    std::uint64_t dataOffset;
    std::string extra;
    if (int rc = CheckLocalHeader(e, &dataOffset, &extra); rc != kZipOk) return rc;

    ZipEntry info;
    info.index = index;
    info.name = e.name;
    info.attributes = AttributesFromExternal(e.externalAttributes);
    info.accessTime = info.creationTime = info.modificationTime = DosToFileTime(e.dosDate, e.dosTime);
    // Extended timestamps ("UT"): modification, access, creation as flagged.
    for (std::size_t p = 0; extra.size() - p >= 4;) {
        // Blocks are a 2-byte tag and a 2-byte length, and walking stops at one running past the
        // field.
        std::uint16_t tag = Le16(reinterpret_cast<const unsigned char*>(&extra[p]));
        std::size_t len = Le16(reinterpret_cast<const unsigned char*>(&extra[p + 2]));
        if (extra.size() - p - 4 < len) break;
        // Flags 3 with length 9 set modification then access time from two signed 32-bit Unix
        // times; a flagged time without its four bytes stops the block.
        if (tag == 0x5455 && len >= 1) {
            const auto* d = reinterpret_cast<const unsigned char*>(&extra[p + 4]);
            unsigned flags = d[0];
            std::size_t at = 1;
            ZipFileTime* slots[] = {&info.modificationTime, &info.accessTime, &info.creationTime};
            for (int bit = 0; bit < 3; ++bit) {
                if (!(flags & (1u << bit))) continue;
                if (len - at < 4) break;
                *slots[bit] = UnixToFileTime(static_cast<std::int32_t>(Le32(d + at)));
                at += 4;
            }
        }
        p += 4 + len;
    }
    info.compressedSize = e.compressedSize;
    info.uncompressedSize = e.uncompressedSize;
    lastIndex_ = index;
    lastEntry_ = info;
    *entry = std::move(info);
    return kZipOk;
}

int ZipArchive::FindEntry(const std::wstring& name, bool ignoreCase, int* index, ZipEntry* entry) {
    if (!index || !entry) return kZipBadArgs;
    // Names of 256 or more characters are never searched and end as not found.
    if (name.size() < 256) {
        std::wstring wanted = name;
        // Only the wanted name has backslashes turned into slashes; the first match in directory
        // order wins.
        std::replace(wanted.begin(), wanted.end(), L'\\', L'/');
        for (int i = 0; i < EntryCount(); ++i) {
            if (!SameName(entries_[i].name, wanted, ignoreCase)) continue;
            *index = i;
            return GetEntry(i, entry);
        }
    }
    *index = -1;
    *entry = ZipEntry{};
    entry->index = -1;
    return kZipNotFound;
}

int ZipArchive::OpenEntry(int index) {
    // Opening a stream ends any memory extraction in progress, since only one stream exists.
    CloseEntry();
    const CentralEntry& e = entries_[index];
    ZipEntryStream::Params params;
    std::string extra;
    if (int rc = CheckLocalHeader(e, &params.dataOffset, &extra); rc != kZipOk) return rc;
    params.compressedSize = e.compressedSize;
    params.uncompressedSize = e.uncompressedSize;
    params.method = e.method;
    params.crc = e.crc;
    stream_ = std::make_unique<ZipEntryStream>(source_, params);
    streamIndex_ = index;
    return kZipOk;
}

void ZipArchive::CloseEntry() {
    stream_.reset();
    streamIndex_ = -1;
    memoryIndex_ = -1;
}

std::string ZipArchive::ResolveBelowBase(const std::wstring& path) const {
    std::string p = WideToUtf8(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.empty() || (p.size() >= 2 && p[1] == ':')) return {};
    for (std::size_t start = 0; start <= p.size();) {
        std::size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        // Any element that is exactly ".." refuses the path, so "a/../b" fails while "a..b"
        // passes.
        if (p.compare(start, end - start, "..") == 0 && end - start == 2) return {};
        start = end + 1;
    }
    // Relative paths join baseFolder_; absolute ones pass only if they start with its text, so
    // with base "/work/" the path "/etc/x" gives "".
    if (p[0] != '/') return baseFolder_ + p;
    return p.compare(0, baseFolder_.size(), baseFolder_) == 0 ? p : std::string();
}

int ZipArchive::ExtractEntry(int index, void* target, std::size_t length, int kind, std::size_t* delivered) {
    if (delivered) *delivered = 0;
    if (kind == kZipMemory) return ExtractToMemory(index, target, length, delivered);
    if (kind != kZipHandle && kind != kZipFileName) return kZipBadArgs;
    if (memoryIndex_ >= 0) CloseEntry();
    if (index < 0 || index >= EntryCount() || !target) return kZipBadArgs;
    ZipEntry info;
    // GetEntry also fills lastEntry_, whose times and read-only attribute the copy uses later.
    if (int rc = GetEntry(index, &info); rc != kZipOk) return rc;
    if (info.attributes & kZipAttrDirectory) {
        if (kind == kZipHandle) return kZipOk;
        // For a directory written by file name, the folder comes from the entry's own name; target
        // is not used.
        std::string folder = ResolveBelowBase(info.name);
        if (folder.empty()) return kZipNoFile;
        const std::string relative = BelowBase(folder, baseFolder_.size());
        if (relative.empty()) return kZipOk;  // the base folder itself
        return CreateFolderBelow(baseFolder_, relative) ? kZipOk : kZipNoFile;
    }
    if (kind == kZipHandle) return ExtractToDescriptor(index, *static_cast<const int*>(target));
    return ExtractToFile(index, static_cast<const wchar_t*>(target));
}

int ZipArchive::ExtractToDescriptor(int index, int fd) {
    if (int rc = OpenEntry(index); rc != kZipOk) return rc;
    std::vector<unsigned char> chunk(kCopyChunk);
    int rc = kZipOk;
    for (;;) {
        // Copies in 16 KiB chunks until Read returns 0; a negative count is reported as
        // kZipWriteFailed.
        long n = stream_->Read(chunk.data(), chunk.size());
        if (n == 0) break;
        if (n < 0 || !WriteAll(fd, chunk.data(), static_cast<std::size_t>(n))) {
            rc = kZipWriteFailed;
            break;
        }
    }
    struct stat st{};
    // Times are set only on a regular file with a modification time; futimens takes access then
    // modification.
    if (rc == kZipOk && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lastEntry_.modificationTime != 0) {
        timespec times[2] = {FileTimeToTimespec(lastEntry_.accessTime), FileTimeToTimespec(lastEntry_.modificationTime)};
        futimens(fd, times);
    }
    CloseEntry();
    return rc;
}

int ZipArchive::ExtractToFile(int index, const std::wstring& path) {
    std::string file = ResolveBelowBase(path);
    if (file.empty() || file.back() == '/') return kZipNoFile;
    // Folder by folder and the file itself without following a link: a link
    // in the tree (base/link -> /outside) cannot carry the write out.
    platform::UniqueFd folder;
    std::string leaf;
    const std::string relative = BelowBase(file, baseFolder_.size());
    if (relative.empty() || platform::OpenFolderBelow(baseFolder_, relative, true, 0755, folder, leaf))
        return kZipNoFile;
    // O_NOFOLLOW refuses a link at the final element, and O_TRUNC replaces an existing file's
    // contents.
    int fd = openat(folder.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return kZipNoFile;
    int rc = ExtractToDescriptor(index, fd);
    // Read-only is applied after writing, through the open descriptor, so it does not block the
    // write.
    if (rc == kZipOk && (lastEntry_.attributes & kZipAttrReadOnly)) fchmod(fd, 0444);
    // A failing close turns success into kZipWriteFailed, since written data may be lost.
    if (close(fd) != 0 && rc == kZipOk) rc = kZipWriteFailed;
    // A corrupt entry leaves no file that looks complete.
    if (rc != kZipOk) unlinkat(folder.get(), leaf.c_str(), 0);
    return rc;
}

int ZipArchive::ExtractToMemory(int index, void* buffer, std::size_t length, std::size_t* delivered) {
    // Calls with the same index continue the open stream; a different index ends it and opens the
    // new entry from its first byte.
    if (memoryIndex_ != index) {
        if (memoryIndex_ >= 0) CloseEntry();
        if (index < 0 || index >= EntryCount()) return kZipBadArgs;
        if (int rc = OpenEntry(index); rc != kZipOk) return rc;
        memoryIndex_ = index;
    }
    if (!buffer && length > 0) return kZipBadArgs;
    // While data remains each call returns kZipMoreData with the count in delivered; the read
    // giving 0 closes the entry with kZipOk, a negative read with kZipMemoryReadFailed.
    long n = stream_->Read(buffer, length);
    if (n > 0) {
        if (delivered) *delivered = static_cast<std::size_t>(n);
        return kZipMoreData;
    }
    CloseEntry();
    return n == 0 ? kZipOk : kZipMemoryReadFailed;
}

int ZipArchive::Close() {
    CloseEntry();
    source_.Close();
    entries_.clear();
    lastIndex_ = -1;
    lastEntry_ = ZipEntry{};
    return kZipOk;
}
