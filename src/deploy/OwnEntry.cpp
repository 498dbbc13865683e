/*
 * Records filesystem entries this program makes (kind, device, inode, owner, and for a file the
 * SHA-256 of its bytes) and removes one later only while it is still that same entry. Folders are
 * reached from "/" one component at a time with O_NOFOLLOW, so a link anywhere on the way stops
 * the walk. CreateFileAt and MakeFolderAt create an entry and fill its record. SetEntryAttributes
 * or IdentityText store the record, and GetEntryAttributes or ParseIdentity read it back.
 * RemoveIfOurs checks the record through CheckOurs before unlinking.
 */
#include "deploy/OwnEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "platform/DigestHex.h"

namespace {

// What we write this way is a certificate, a key or a proof: a larger file
// is not ours.
constexpr std::size_t kMaxOwnFileBytes = 1u << 20;

bool ValidPath(const std::string& path) {
    // Absolute, no trailing slash, and no empty, "." or ".." component. "/" itself fails, and so
    // does "/a//b".
    if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
    std::size_t at = 1;
    while (at <= path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return true;
}

OwnEntry::Kind KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return OwnEntry::Kind::Folder;
    if (S_ISLNK(mode)) return OwnEntry::Kind::Link;
    return OwnEntry::Kind::File;
}

void Fill(const std::string& folder, const std::string& name, const struct stat& st, OwnEntry& entry) {
    entry.kind = KindOf(st.st_mode);
    // The folder is the path as the kernel reports it; the root needs no extra slash.
    entry.path = folder + (folder == "/" ? "" : "/") + name;
    entry.identified = true;
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    entry.uid = st.st_uid;
}

template <typename T>
bool ParseNumber(const std::string& text, T& value) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be digits of T's range; an empty text or any trailing byte fails.
    return ec == std::errc() && p == end && !text.empty();
}

std::wstring Wide(const std::string& text) { return Utf8ToWideLenient(text); }

}  // namespace

std::string PathOfFolder(int dirFd) {
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(dirFd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    // n at the buffer size may mean a truncated path, so it is refused. A name not starting with
    // '/' is no filesystem path.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer) || buffer[0] != '/') return "";
    std::string path(buffer, static_cast<std::size_t>(n));
    // A folder removed while open is named "... (deleted)": it has no path.
    struct stat st {};
    if (::fstat(dirFd, &st) != 0 || st.st_nlink == 0) return "";
    return path;
}

platform::UniqueFd OpenFolderNoLinks(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return {};
    }
    platform::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t at = 1;
    // If opening "/" fails, the loop never runs and the empty descriptor returns with open's
    // errno.
    while (dir && at < path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string part = path.substr(at, end - at);
        at = end + 1;
        // Repeated slashes are passed over.
        if (part.empty()) continue;
        if (part == "." || part == "..") {
            errno = EINVAL;
            return {};
        }
        platform::UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // O_DIRECTORY reports a link as ENOTDIR: tell a link apart.
            const int error = errno;
            struct stat st {};
            errno = ::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP
                                                                                                          : error;
            return {};
        }
        dir = std::move(next);
    }
    return dir;
}

bool IdentifyAt(int dirFd, const std::string& name, OwnEntry& entry) {
    struct stat st {};
    // lstat semantics: a link is recorded as the link, never as its target.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const std::string folder = PathOfFolder(dirFd);
    if (folder.empty()) return false;
    Fill(folder, name, st, entry);
    return true;
}

bool IdentifyOpened(int dirFd, const std::string& name, int fd, OwnEntry& entry) {
    struct stat st {};
    // The identity is taken from the open descriptor, not from whatever the name points to now.
    if (::fstat(fd, &st) != 0) return false;
    const std::string folder = PathOfFolder(dirFd);
    if (folder.empty()) return false;
    Fill(folder, name, st, entry);
    return true;
}

bool SameEntry(const OwnEntry& entry, const struct stat& st) {
    // KindOf puts devices and FIFOs under File, so a File record also demands a regular file.
    return entry.identified && st.st_dev == entry.dev && st.st_ino == entry.ino && st.st_uid == entry.uid &&
           KindOf(st.st_mode) == entry.kind && (entry.kind != OwnEntry::Kind::File || S_ISREG(st.st_mode));
}

MakeResult MakeFolderAt(int dirFd, const std::string& name, mode_t mode, OwnEntry& made) {
    // An existing name reports Exists rather than Failed, so the caller can tell it apart from an
    // error.
    if (::mkdirat(dirFd, name.c_str(), mode) != 0) return errno == EEXIST ? MakeResult::Exists : MakeResult::Failed;
    platform::UniqueFd folder(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0) return MakeResult::Failed;
    // Whoever writes in dirFd may have put a folder of their own in place
    // of ours meanwhile: that one is theirs, and is left as it is.
    if (st.st_uid != ::geteuid()) return MakeResult::Exists;
    // mkdirat applies the umask; the folder must be exactly what was asked.
    if (::fchmod(folder.get(), mode) != 0 || !IdentifyOpened(dirFd, name, folder.get(), made)) {
        return MakeResult::Failed;
    }
    return MakeResult::Made;
}

platform::UniqueFd CreateFileAt(int dirFd, const std::string& name, mode_t mode, OwnEntry& made) {
    // O_EXCL with O_NOFOLLOW never opens an existing file or a link; only a new file comes back.
    platform::UniqueFd fd(
        ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fd;
    if (::fchmod(fd.get(), mode) != 0 || !IdentifyOpened(dirFd, name, fd.get(), made)) {
        const int error = errno;
        // Taken back only while the name is still the file just made.
        struct stat opened {}, now {};
        if (::fstat(fd.get(), &opened) == 0 && ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            opened.st_dev == now.st_dev && opened.st_ino == now.st_ino) {
            ::unlinkat(dirFd, name.c_str(), 0);
        }
        // The cleanup calls may change errno, so the first error is restored. EIO stands in when
        // none was set.
        errno = error ? error : EIO;
        return {};
    }
    return fd;
}

bool ReadOpened(int fd, std::size_t maxBytes, std::string& bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > maxBytes) return false;
    // One byte more than allowed is requested, so a file that grew after fstat shows as got >
    // maxBytes.
    bytes.assign(maxBytes + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return got <= maxBytes;
}

bool RewriteOpened(int fd, const std::string& bytes) {
    // Truncate, then write from offset 0 and fsync; a short write leaves a partial file and
    // returns false.
    if (::ftruncate(fd, 0) != 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

namespace {

// The rule's check: the entry's folder reached from "/" without following a
// link, and in it the entry still the one made (for a file: one link only,
// holding what we wrote). Ours leaves the folder open and the name set.
OwnRemoval CheckOurs(const OwnEntry& entry, platform::UniqueFd& folder, std::string& name) {
    const std::wstring shown = Wide(entry.path);
    if (!entry.identified) {
        LogInfoW(L"OwnEntry, %s stays: an older record names it without telling it was made by us", shown);
        return OwnRemoval::NotOurs;
    }
    // A record whose path fails ValidPath is kept, never removed.
    if (!ValidPath(entry.path)) return OwnRemoval::NotOurs;
    const std::size_t slash = entry.path.rfind('/');
    name = entry.path.substr(slash + 1);
    folder = OpenFolderNoLinks(slash == 0 ? "/" : entry.path.substr(0, slash));
    if (!folder) {
        // ENOENT from a folder on the way means the entry is gone too.
        if (errno == ENOENT) return OwnRemoval::Gone;
        if (errno == ELOOP || errno == ENOTDIR) {
            LogWarnW(L"OwnEntry, %s stays: the way to it is no longer the folders it was made in", shown);
            return OwnRemoval::NotOurs;
        }
        return OwnRemoval::Failed;
    }
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? OwnRemoval::Gone : OwnRemoval::Failed;
    }
    if (!SameEntry(entry, st)) {
        LogInfoW(L"OwnEntry, %s stays: it is not the entry we made there", shown);
        return OwnRemoval::NotOurs;
    }
    if (entry.kind == OwnEntry::Kind::File) {
        // Read through the entry itself: another name for it means someone
        // else keeps it.
        const platform::UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        std::string bytes;
        // O_NONBLOCK keeps the open from waiting, should the name have become a FIFO since the
        // fstatat.
        if (!file || ::fstat(file.get(), &opened) != 0) return OwnRemoval::Failed;
        // The opened file is checked again against the record. A second hard link, or bytes whose
        // hash differ from the record, keeps it.
        if (!SameEntry(entry, opened) || opened.st_nlink != 1 || !ReadOpened(file.get(), kMaxOwnFileBytes, bytes) ||
            platform::Sha256Hex(bytes.data(), bytes.size()) != entry.sha256) {
            LogInfoW(L"OwnEntry, %s stays: it was changed since we wrote it", shown);
            return OwnRemoval::NotOurs;
        }
    }
    // Removed here only means every check passed; RemoveIfOurs does the unlinking.
    return OwnRemoval::Removed;
}

}  // namespace

bool StillOurs(const OwnEntry& entry) {
    platform::UniqueFd folder;
    std::string name;
    // The same checks as RemoveIfOurs, without removing anything.
    return CheckOurs(entry, folder, name) == OwnRemoval::Removed;
}

OwnRemoval RemoveIfOurs(const OwnEntry& entry) {
    platform::UniqueFd folder;
    std::string name;
    const OwnRemoval checked = CheckOurs(entry, folder, name);
    if (checked != OwnRemoval::Removed) return checked;
    const std::wstring shown = Wide(entry.path);
    // Only a folder needs AT_REMOVEDIR. A link is unlinked itself, never its target.
    if (::unlinkat(folder.get(), name.c_str(), entry.kind == OwnEntry::Kind::Folder ? AT_REMOVEDIR : 0) != 0) {
        if (errno == ENOENT) return OwnRemoval::Gone;
        // A folder that still has entries can report either error from rmdir.
        if (errno == ENOTEMPTY || errno == EEXIST) {
            LogInfoW(L"OwnEntry, %s stays: it is not empty", shown);
            return OwnRemoval::NotEmpty;
        }
        LogWarnW(L"OwnEntry, cannot remove %s: %s", shown, std::strerror(errno));
        return OwnRemoval::Failed;
    }
    LogInfoW(L"OwnEntry, removed %s", shown);
    return OwnRemoval::Removed;
}

const wchar_t* KindName(OwnEntry::Kind kind) {
    return kind == OwnEntry::Kind::Folder ? L"folder" : kind == OwnEntry::Kind::Link ? L"link" : L"file";
}

bool SetEntryAttributes(CXmlDocument& doc, const OwnEntry& entry, const wchar_t* pathAttribute) {
    if (!doc.SetAttribute(pathAttribute, Wide(entry.path)) || !doc.SetAttribute(L"kind", KindName(entry.kind))) {
        return false;
    }
    // dev, ino and uid are written only for an identified record; sha256 only when there is one.
    if (entry.identified && (!doc.SetAttribute(L"dev", Wide(std::to_string(entry.dev))) ||
                             !doc.SetAttribute(L"ino", Wide(std::to_string(entry.ino))) ||
                             !doc.SetAttribute(L"uid", Wide(std::to_string(entry.uid))))) {
        return false;
    }
    return entry.sha256.empty() || doc.SetAttribute(L"sha256", Wide(entry.sha256));
}

bool GetEntryAttributes(CXmlDocument& doc, OwnEntry::Kind kind, OwnEntry& entry, const wchar_t* pathAttribute) {
    entry = OwnEntry{};
    entry.kind = kind;
    const std::wstring kindName = doc.GetAttribute(L"kind");
    // An unknown or missing kind name leaves the kind passed in.
    for (const OwnEntry::Kind k : {OwnEntry::Kind::Folder, OwnEntry::Kind::File, OwnEntry::Kind::Link}) {
        if (kindName == KindName(k)) entry.kind = k;
    }
    entry.path = WideToUtf8(doc.GetAttribute(pathAttribute));
    while (entry.path.size() > 1 && entry.path.back() == '/') entry.path.pop_back();
    // Trailing slashes are trimmed first, so "/a/b/" reads as "/a/b".
    if (!ValidPath(entry.path)) return false;
    entry.sha256 = WideToUtf8Lenient(doc.GetAttribute(L"sha256"));
    const std::string dev = WideToUtf8Lenient(doc.GetAttribute(L"dev"));
    const std::string ino = WideToUtf8Lenient(doc.GetAttribute(L"ino"));
    const std::string uid = WideToUtf8Lenient(doc.GetAttribute(L"uid"));
    // A record is identified only if all three numbers parse and, for a file, a hash is present.
    // An unidentified record still returns true, and CheckOurs keeps its entry.
    entry.identified = ParseNumber(dev, entry.dev) && ParseNumber(ino, entry.ino) && ParseNumber(uid, entry.uid) &&
                       (entry.kind != OwnEntry::Kind::File || !entry.sha256.empty());
    return true;
}

bool IdentifyPath(const std::string& path, OwnEntry& entry) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Same path rules as a stored record, so a path accepted here can be checked at removal.
    if (!ValidPath(p)) return false;
    const std::size_t slash = p.rfind('/');
    const std::string name = p.substr(slash + 1);
    // Reached as the removal will reach it: a link anywhere on the way leads
    // to something that is not where the configuration names it.
    const platform::UniqueFd folder = OpenFolderNoLinks(slash == 0 ? "/" : p.substr(0, slash));
    struct stat now {};
    if (!folder || ::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // The path keeps the given spelling of the folder, not the kernel's as in IdentifyAt.
    Fill(slash == 0 ? "/" : p.substr(0, slash), name, now, entry);
    entry.sha256.clear();
    if (entry.kind != OwnEntry::Kind::File) return true;
    const platform::UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    std::string bytes;
    // A file over 1 MiB, or one swapped between fstatat and openat, gives false.
    if (!file || ::fstat(file.get(), &st) != 0 || !SameEntry(entry, st) || !ReadOpened(file.get(), kMaxOwnFileBytes, bytes)) {
        return false;
    }
    entry.sha256 = platform::Sha256Hex(bytes.data(), bytes.size());
    return true;
}

std::string IdentityText(const OwnEntry& entry) {
    if (!entry.identified) return "";
    // Example: dev 2049, inode 131, uid 0 give "2049:131:0".
    return std::to_string(entry.dev) + ':' + std::to_string(entry.ino) + ':' + std::to_string(entry.uid);
}

bool ParseIdentity(const std::string& text, OwnEntry& entry) {
    const std::size_t a = text.find(':');
    // Splits at the first two colons: "2049:131:0" gives dev 2049, ino 131, uid 0. Without two
    // colons, or with any part not a number, identified becomes false. Kind, path and hash are
    // left as they were.
    const std::size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    entry.identified = b != std::string::npos && ParseNumber(text.substr(0, a), entry.dev) &&
                       ParseNumber(text.substr(a + 1, b - a - 1), entry.ino) && ParseNumber(text.substr(b + 1), entry.uid);
    return entry.identified;
}
