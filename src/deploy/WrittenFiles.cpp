/*
 * Keeps a text record of the files and temporaries this program wrote, one entry per line. Load
 * parses the record, Save rewrites it whole through an atomic replace, and Note and Forget read,
 * change and save on top of those two. Each change reloads the record first, so entries saved by
 * earlier calls are kept. TempNotes gives a commit two callbacks that record a temporary's full
 * path before it is created and forget it when its name is reported taken. RemoveLeftoverTemps
 * later deletes only recorded temporaries that are still regular files of this effective user and
 * have no running writer.
 */
#include "deploy/WrittenFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "platform/DigestHex.h"
#include "platform/FileRead.h"
#include "platform/TempNames.h"
#include "platform/UniqueFd.h"

namespace {

// A record of a few runs' files is a few KB; one this large is not ours.
constexpr std::size_t kMaxRecordBytes = 4u << 20;
constexpr char kFileTag = 'F';
constexpr char kMadeTag = 'I';
constexpr char kTempTag = 'T';

// "F <digest> <path>" (noted before it was written), "I <digest>
// <dev:ino:uid> <path>" (as written) or "T - <path>", one a line.
bool ParseLine(const std::string& line, WrittenFile& entry) {
    // The digest runs from position 2 to the next space. For example, "T - /tmp/x" gives space 3,
    // digest "-" (cleared below) and path "/tmp/x".
    const std::string::size_type space = line.find(' ', 2);
    // Five bytes is the shortest valid line: a tag, a space, a one-byte digest, a space and a
    // one-byte path.
    if (line.size() < 5 || line[1] != ' ' || space == std::string::npos || space + 1 >= line.size()) return false;
    if (line[0] != kFileTag && line[0] != kTempTag && line[0] != kMadeTag) return false;
    entry.kind = line[0] == kTempTag ? WrittenFile::Kind::Temp : WrittenFile::Kind::File;
    entry.digest = line.substr(2, space - 2);
    if (entry.digest == "-") entry.digest.clear();
    entry.path = line.substr(space + 1);
    if (line[0] == kMadeTag) {
        const std::string::size_type end = entry.path.find(' ');
        if (end == std::string::npos || !ParseIdentity(entry.path.substr(0, end), entry.made)) return false;
        entry.path = entry.path.substr(end + 1);
        entry.made.kind = OwnEntry::Kind::File;
        entry.made.path = entry.path;
        entry.made.sha256 = entry.digest;
    }
    // A valid entry needs an absolute path, and a file entry also needs a digest; a temporary may
    // have none.
    return !entry.path.empty() && entry.path.front() == '/' &&
           (entry.kind == WrittenFile::Kind::Temp || !entry.digest.empty());
}

// The path of an entry of an open folder, as the kernel names the folder.
std::string PathIn(int dirFd, const std::string& name) {
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(dirFd);
    // readlink writes no terminator, so the count n bounds the copy below.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    // A failed readlink, or a target that is not an absolute path, yields an empty string, which
    // callers treat as unknown.
    if (n <= 0 || buffer[0] != '/') return "";
    std::string folder(buffer, static_cast<std::size_t>(n));
    // The path is joined with exactly one slash, so the folder "/" gives "/name".
    if (folder.back() != '/') folder += '/';
    return folder + name;
}

}  // namespace

std::string ContentDigest(std::string_view bytes) { return platform::Sha256Hex(bytes.data(), bytes.size()); }

WrittenFiles::WrittenFiles(std::string recordPath) : path_(std::move(recordPath)) {}

bool WrittenFiles::Load(std::vector<WrittenFile>& entries) const {
    entries.clear();
    struct stat st {};
    // A missing record counts as an empty one. Any other lstat failure falls through to the read,
    // which decides the result.
    if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return true;
    std::string bytes;
    // The read is bounded by kMaxRecordBytes; on failure entries stays empty.
    if (!platform::ReadWholeFile(path_, bytes, kMaxRecordBytes)) {
        LogWarnW(L"WrittenFiles, %s cannot be read whole", Utf8ToWideLenient(path_));
        return false;
    }
    std::string::size_type start = 0;
    while (start < bytes.size()) {
        std::string::size_type end = bytes.find('\n', start);
        // A last line without a line feed is still parsed. A record ending in "\n" stops the loop
        // right after it, but an empty line in the middle fails ParseLine and marks the record
        // damaged.
        if (end == std::string::npos) end = bytes.size();
        WrittenFile entry;
        // One bad line rejects the whole record, so a partial list is never used to tell what is
        // ours.
        if (!ParseLine(bytes.substr(start, end - start), entry)) {
            LogWarnW(L"WrittenFiles, %s is damaged", Utf8ToWideLenient(path_));
            entries.clear();
            return false;
        }
        entries.push_back(std::move(entry));
        start = end + 1;
    }
    return true;
}

bool WrittenFiles::Save(const std::vector<WrittenFile>& entries, std::wstring* why) {
    std::string text;
    for (const WrittenFile& e : entries) {
        const bool made = e.kind == WrittenFile::Kind::File && e.made.identified;
        text += e.kind == WrittenFile::Kind::Temp ? kTempTag : made ? kMadeTag : kFileTag;
        // An empty digest is written as "-", so the field is never blank and ParseLine can find
        // both spaces.
        text += ' ' + (e.digest.empty() ? std::string("-") : e.digest) + ' ';
        if (made) text += IdentityText(e.made) + ' ';
        text += e.path + '\n';
    }
    try {
        std::error_code ec;
        // The error code is discarded here; only the replace below decides the result.
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
        ReplaceSecretFileAtomic(path_, text);
        return true;
    } catch (const std::exception& e) {
        LogWarnW(L"WrittenFiles, %s", GetExceptionText(e));
        if (why) *why = GetExceptionText(e);
        return false;
    }
}

bool WrittenFiles::Note(const std::vector<WrittenFile>& add, std::wstring* why) {
    std::vector<WrittenFile> entries;
    // An unreadable record blocks the addition, because Save replaces the record whole and would
    // lose what it held.
    if (!Load(entries)) {
        if (why) *why = Utf8ToWideLenient(path_) + L" cannot be read whole";
        return false;
    }
    for (const WrittenFile& e : add) {
        // A path the record cannot hold on one line is never ours to remove.
        if (e.path.empty() || e.path.front() != '/' || e.path.find('\n') != std::string::npos) {
            // Returning here skips Save, so no entry of this batch is saved, including those
            // already merged above.
            if (why) *why = Utf8ToWideLenient(path_) + L" cannot hold the path " + Utf8ToWideLenient(e.path);
            return false;
        }
        // An earlier entry for the same path is replaced, so the noted path appears once and its
        // newest kind, digest and identity win.
        entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const WrittenFile& o) { return o.path == e.path; }),
                      entries.end());
        entries.push_back(e);
    }
    return Save(entries, why);
}

bool WrittenFiles::Forget(const std::vector<std::string>& paths) {
    // No paths means no read and no write at all.
    if (paths.empty()) return true;
    std::vector<WrittenFile> entries;
    if (!Load(entries)) return false;
    const std::size_t before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const WrittenFile& e) {
                                     return std::find(paths.begin(), paths.end(), e.path) != paths.end();
                                 }),
                  entries.end());
    // The record is rewritten only when something was removed.
    return entries.size() == before || Save(entries);
}

platform::TempNotes WrittenFiles::TempNotes() {
    platform::TempNotes notes;
    // This runs before the commit creates the temporary, so a crash afterwards still leaves the
    // path in the record. A failure is only logged, because the callback returns nothing.
    notes.before = [this](int dirFd, const std::string& name) {
        const std::string path = PathIn(dirFd, name);
        if (path.empty() || !Note({WrittenFile{WrittenFile::Kind::Temp, path, ""}})) {
            LogWarnW(L"WrittenFiles, the temporary file %s is not recorded", Utf8ToWideLenient(name));
        }
    };
    // Drops the entry for a name the commit reports as taken, so that file is never removed as
    // ours; the result of Forget is not checked.
    notes.taken = [this](int dirFd, const std::string& name) {
        const std::string path = PathIn(dirFd, name);
        if (!path.empty()) Forget({path});
    };
    return notes;
}

void WrittenFiles::RemoveLeftoverTemps() {
    std::vector<WrittenFile> entries;
    // Nothing is removed when the record cannot be read, since only recorded names are candidates.
    if (!Load(entries)) return;
    std::vector<std::string> done;
    for (const WrittenFile& e : entries) {
        if (e.kind != WrittenFile::Kind::Temp) continue;
        const std::string::size_type slash = e.path.rfind('/');
        // Recorded paths are absolute, so a slash is always found; a temporary directly in "/" has
        // slash 0 and folder "/".
        const std::string folder = slash == 0 ? "/" : e.path.substr(0, slash);
        const std::string name = e.path.substr(slash + 1);
        // No link on the way is followed: what lies behind one was never
        // where we wrote (the path is the one the kernel gave the folder).
        const platform::UniqueFd dir = OpenFolderNoLinks(folder);
        if (!dir) {
            // A folder that is gone, is not a folder, or is reached through a link cannot hold our
            // file, so the entry is dropped. Other errors keep the entry for a later run.
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) done.push_back(e.path);
            continue;
        }
        struct stat st {};
        // The name is checked without following a final link, so a link placed under the name is
        // judged as a link and not by its target.
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Only a vanished name drops the entry; any other stat error keeps it for later.
            if (errno == ENOENT) done.push_back(e.path);
            continue;
        }
        // Renamed into place long ago and the name taken by someone else's
        // file since: not ours.
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            // The entry is dropped but the file itself is left untouched.
            done.push_back(e.path);
            continue;
        }
        // Another program's write under way (or this one's): not left over.
        if (platform::TempWriterRuns(name)) continue;
        // The unlink is relative to the folder descriptor opened without links, so the name is
        // removed from the same folder that was checked.
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0) {
            LogInfoW(L"WrittenFiles, removed %s, a temporary file an interrupted run left", Utf8ToWideLenient(e.path));
            done.push_back(e.path);
        } else {
            // A failed unlink keeps the entry, so a later run tries again.
            LogWarnW(L"WrittenFiles, %s stays: %s", Utf8ToWideLenient(e.path), std::strerror(errno));
        }
    }
    // Removed, vanished and foreign entries all go in one rewrite; an empty list writes nothing.
    Forget(done);
}
