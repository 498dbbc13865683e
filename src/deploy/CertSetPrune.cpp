#include "deploy/CertSetPrune.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/HostName.h"
#include "deploy/KeltoBase.h"
#include "platform/FileRead.h"
#include "platform/TreeFile.h"

namespace {

namespace fs = std::filesystem;

// Longer suffix first: "x.chain.crt" is set "x", not "x.chain".
constexpr const wchar_t* kSuffixes[] = {L".chain.crt", L".crt", L".key", L".pfx"};
// A set while it is set aside, until the server's test has passed.
constexpr const char* kAsidePrefix = ".pruning-";

// Bounds of the reading beside the request's budget.
constexpr std::size_t kMaxFileBytes = 4u << 20;
constexpr std::size_t kMaxEntries = 100000;
// Our certificate files are a few KB; a larger one is not as we wrote it.
constexpr std::size_t kMaxCertFileBytes = 1u << 20;

bool EndsWith(const std::wstring& s, const std::wstring& suffix) {
    return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsCertFileName(const std::string& name) {
    for (const wchar_t* suffix : kSuffixes) {
        if (EndsWith(Utf8ToWideLenient(name), suffix)) return true;
    }
    return false;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A line that speaks of certificate files: a directive or attribute naming
// one, or a file name of such a form.
bool SpeaksOfCertFiles(const std::string& lowerLine) {
    for (const char* word : {"cert", "keystore", ".crt", ".key", ".pfx", ".pem", ".p12"}) {
        if (lowerLine.find(word) != std::string::npos) return true;
    }
    return false;
}

bool IsTokenEnd(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == ';' || c == '=' || c == '<' ||
           c == '>' || c == ',';
}

// Whether a line of a configuration names a certificate file through a
// variable: a "$" in the file-name part of a token ("sslcert/$ssl_server_name.crt",
// "${CERT}.key", "$cert"). A variable in the folder part alone
// ("${catalina.base}/conf/sslcert/a.pfx") leaves the file's name as written.
bool NamesThroughVariable(const std::string& line) {
    const std::string::size_type first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#' || line.find('$') == std::string::npos) return false;
    if (!SpeaksOfCertFiles(Lower(line))) return false;
    for (std::string::size_type at = line.find('$'); at != std::string::npos; at = line.find('$', at + 1)) {
        // Past the variable's name ("${name}" or "$name"), the rest of its
        // token: a folder separator there leaves the file's own name literal.
        std::string::size_type end = at + 1;
        if (end < line.size() && line[end] == '{') {
            end = line.find('}', end);
            if (end == std::string::npos) return true;
            ++end;
        } else {
            while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
            // "\.pem$" in a regular expression: an end of line, no variable.
            if (end == at + 1) continue;
        }
        std::string::size_type tokenEnd = end;
        while (tokenEnd < line.size() && !IsTokenEnd(line[tokenEnd])) ++tokenEnd;
        const std::string rest = line.substr(end, tokenEnd - end);
        if (rest.find('/') == std::string::npos && rest.find('\\') == std::string::npos) return true;
    }
    return false;
}

// Every text that may name a certificate file: the files of the trees and
// the targets of their links. complete turns false, with the reason logged,
// when any of it cannot be read whole or names a file through a variable.
class NamingTexts {
public:
    explicit NamingTexts(std::size_t budget) : budget_(budget) {}

    bool complete = true;
    std::vector<std::string> texts;

    void AddTree(const std::wstring& folder) {
        std::error_code ec;
        const fs::path root(WideToUtf8(folder));
        const fs::file_status status = fs::status(root, ec);
        if (ec && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)) return;
        if (ec) return Incomplete(Utf8ToWideLenient(root.string()), ec.message());
        if (!fs::is_directory(status)) return;
        fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
        if (ec) return Incomplete(folder, ec.message());
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) return Incomplete(folder, ec.message());
            if (++entries_ > kMaxEntries) return Incomplete(folder, "more entries than are read");
            AddEntry(it->path());
            if (!complete) return;
        }
        if (ec) Incomplete(folder, ec.message());
    }

    void AddFile(const std::wstring& file) {
        std::error_code ec;
        const fs::path path(WideToUtf8(file));
        // Gone since the server read it: it names nothing now.
        if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
        AddEntry(path);
    }

    bool Names(const std::string& fileName) const {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(fileName) != std::string::npos; });
    }

private:
    void Incomplete(const std::wstring& what, const std::string& why) {
        LogWarnW(L"CertSetPrune, %s cannot be read whole (%s); no certificate set is removed", what,
                 Utf8ToWideLenient(why));
        complete = false;
    }

    void AddEntry(const fs::path& path) {
        std::error_code ec;
        const fs::file_status self = fs::symlink_status(path, ec);
        if (ec) return Incomplete(Utf8ToWideLenient(path.string()), ec.message());
        if (fs::is_symlink(self)) {
            const fs::path target = fs::read_symlink(path, ec);
            if (ec) return Incomplete(Utf8ToWideLenient(path.string()), ec.message());
            texts.push_back(target.string());
        }
        // Certificates and keys name no files; reading them would only
        // bring keys into memory.
        if (IsCertFileName(path.filename().string())) return;
        const fs::file_status status = fs::status(path, ec);
        // A dangling link names only its target, kept above; a FIFO, socket
        // or device is no configuration.
        if (ec || !fs::is_regular_file(status)) return;
        const std::uintmax_t size = fs::file_size(path, ec);
        if (ec) return Incomplete(Utf8ToWideLenient(path.string()), ec.message());
        if (size > kMaxFileBytes) return Incomplete(Utf8ToWideLenient(path.string()), "larger than is read");
        if (total_ + size > budget_) {
            return Incomplete(Utf8ToWideLenient(path.string()), "the configuration read is larger than is read");
        }
        std::string bytes;
        if (!platform::ReadWholeFile(path.string(), bytes, std::min(kMaxFileBytes, budget_ - total_))) {
            return Incomplete(Utf8ToWideLenient(path.string()), errno ? std::strerror(errno) : "it cannot be read");
        }
        total_ += bytes.size();
        // A program or archive in the tree (a NUL byte) is no configuration:
        // its names still count, its "$" does not.
        std::string::size_type start = bytes.find('\0') == std::string::npos ? 0 : bytes.size();
        while (start < bytes.size()) {
            std::string::size_type end = bytes.find('\n', start);
            if (end == std::string::npos) end = bytes.size();
            if (NamesThroughVariable(bytes.substr(start, end - start))) {
                LogWarnW(L"CertSetPrune, %s names a certificate file through a variable (%s); no certificate set is "
                         L"removed",
                         Utf8ToWideLenient(path.string()), Utf8ToWideLenient(bytes.substr(start, std::min<std::size_t>(end - start, 200))));
                complete = false;
                return;
            }
            start = end + 1;
        }
        texts.push_back(std::move(bytes));
    }

    std::size_t budget_;
    std::size_t entries_ = 0;
    std::size_t total_ = 0;
};

// The certificate folder opened as the files were written: its last
// elements without following links.
platform::UniqueFd OpenCertFolder(const CertSetPruneRequest& request) {
    std::string base, relative, leaf;
    platform::SplitBelow(WideToUtf8(request.certFolder) + "x", request.folderLevels + 1, base, relative);
    platform::UniqueFd folder;
    if (base.empty() || platform::OpenFolderBelow(base, relative, false, 0700, folder, leaf)) return {};
    return folder;
}

std::vector<std::string> FolderEntries(int fd) {
    std::vector<std::string> names;
    const int copy = ::dup(fd);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// The name a file set aside had.
std::string Shown(const std::string& name) {
    return name.rfind(kAsidePrefix, 0) == 0 ? name.substr(std::strlen(kAsidePrefix)) : name;
}

std::wstring SetOf(const std::string& name) {
    std::wstring set;
    return CertSetOfFileName(Utf8ToWideLenient(name), set) ? set : Utf8ToWideLenient(name);
}

// The entry as we recorded writing it: a regular file with one link
// holding the recorded content. Another link to it means someone else
// keeps and may read it.
enum class Ownership { Ours, Changed, Shared };

Ownership CheckOurs(int folder, const std::string& entry, const OwnEntry& made, const std::string& digest,
                    struct stat& st) {
    const platform::UniqueFd fd(::openat(folder, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Ownership::Changed;
    // Still the file made then (set aside, it keeps its inode).
    if (!SameEntry(made, st)) return Ownership::Changed;
    if (st.st_nlink != 1) return Ownership::Shared;
    if (static_cast<std::size_t>(st.st_size) > kMaxCertFileBytes) return Ownership::Changed;
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return ContentDigest(bytes) == digest ? Ownership::Ours : Ownership::Changed;
}

struct OurFile {
    std::string entry;  // as it stands in the folder now (maybe set aside)
    struct stat st {};
};

}  // namespace

CertSetsAside& CertSetsAside::operator=(CertSetsAside&& other) noexcept {
    if (this != &other) {
        PutBack();
        folder_ = std::move(other.folder_);
        folderPath_ = std::move(other.folderPath_);
        held_ = std::move(other.held_);
        other.held_.clear();
        notOurs = std::move(other.notOurs);
        kept = std::move(other.kept);
        judged = other.judged;
    }
    return *this;
}

void CertSetsAside::PutBack() noexcept {
    for (const Held& h : held_) {
        const std::string aside = kAsidePrefix + h.name;
        // Never over a file put under that name meanwhile: ours then stays aside.
        if (::renameat2(folder_.get(), aside.c_str(), folder_.get(), h.name.c_str(), RENAME_NOREPLACE) != 0) {
            LogWarnW(L"CertSetPrune, %s%s cannot be put back: %s", Utf8ToWideLenient(folderPath_),
                     Utf8ToWideLenient(aside), std::strerror(errno));
        }
    }
    held_.clear();
}

std::vector<std::string> CertSetsAside::Remove() noexcept {
    std::vector<std::string> removed;
    for (const Held& h : held_) {
        const std::string aside = kAsidePrefix + h.name;
        struct stat st {};
        // Still the file we set aside, and still its only name.
        if (::fstatat(folder_.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != h.dev ||
            st.st_ino != h.ino || st.st_nlink != 1 || !S_ISREG(st.st_mode)) {
            LogWarnW(L"CertSetPrune, %s%s changed while set aside and stays", Utf8ToWideLenient(folderPath_),
                     Utf8ToWideLenient(aside));
            continue;
        }
        if (::unlinkat(folder_.get(), aside.c_str(), 0) == 0) {
            removed.push_back(folderPath_ + h.name);
            LogInfoW(L"CertSetPrune, removed %s%s, which nothing names", Utf8ToWideLenient(folderPath_),
                     Utf8ToWideLenient(h.name));
        } else {
            LogWarnW(L"CertSetPrune, %s%s stays: %s", Utf8ToWideLenient(folderPath_), Utf8ToWideLenient(aside),
                     std::strerror(errno));
        }
    }
    held_.clear();
    return removed;
}

bool CertSetOfFileName(const std::wstring& fileName, std::wstring& setName) {
    for (const wchar_t* suffix : kSuffixes) {
        if (!EndsWith(fileName, suffix)) continue;
        const std::wstring stem = fileName.substr(0, fileName.size() - std::wcslen(suffix));
        std::wstring base = stem;
        if (!stem.empty() && stem.back() == L')') {
            const std::wstring::size_type open = stem.rfind(L'(');
            const std::wstring digits =
                open == std::wstring::npos ? L"" : stem.substr(open + 1, stem.size() - open - 2);
            if (digits.empty() || digits.front() == L'0' ||
                digits.find_first_not_of(L"0123456789") != std::wstring::npos) {
                return false;
            }
            base = stem.substr(0, open);
        }
        if (base != KeltoBase::kDefaultCertName && !IsUsableDomainName(base)) return false;
        setName = stem;
        return true;
    }
    return false;
}

CertSetsAside SetAsideOldCertSets(const CertSetPruneRequest& request) {
    CertSetsAside aside;
    try {
        if (request.certFolder.empty() || request.keepName.empty()) return aside;
        aside.folder_ = OpenCertFolder(request);
        aside.folderPath_ = WideToUtf8(request.certFolder);
        if (!aside.folder_) {
            LogWarnW(L"CertSetPrune, %s cannot be opened without following links; nothing is removed",
                     request.certFolder);
            return aside;
        }
        const int folder = aside.folder_.get();
        const std::vector<std::string> entries = FolderEntries(folder);
        const auto present = [&](const std::string& name) {
            return std::find(entries.begin(), entries.end(), name) != entries.end();
        };
        // The set just written must be here, or this is not the folder the
        // run wrote to.
        if (std::none_of(entries.begin(), entries.end(),
                         [&](const std::string& e) { return e == Shown(e) && SetOf(e) == request.keepName; })) {
            LogWarnW(L"CertSetPrune, %s holds no set %s; nothing is removed", request.certFolder, request.keepName);
            return aside;
        }

        // Our files by set: only what we recorded writing here, found under
        // its name or set aside by an interrupted run, and still as written.
        std::map<std::wstring, std::vector<OurFile>> sets;
        for (const WrittenFile& w : request.written) {
            if (w.kind != WrittenFile::Kind::File || w.path.size() <= aside.folderPath_.size() ||
                w.path.compare(0, aside.folderPath_.size(), aside.folderPath_) != 0) {
                continue;
            }
            const std::string name = w.path.substr(aside.folderPath_.size());
            if (name.find('/') != std::string::npos || name.rfind(kAsidePrefix, 0) == 0) continue;
            const std::string entry = present(name) ? name : kAsidePrefix + name;
            if (!present(entry)) {
                aside.notOurs.push_back(w.path);
                continue;
            }
            if (!w.made.identified) {
                LogInfoW(L"CertSetPrune, %s stays: the record does not tell it as made by this program",
                         Utf8ToWideLenient(w.path));
                aside.notOurs.push_back(w.path);
                continue;
            }
            OurFile f{entry, {}};
            switch (CheckOurs(folder, entry, w.made, w.digest, f.st)) {
                case Ownership::Ours:
                    sets[SetOf(name)].push_back(f);
                    break;
                case Ownership::Changed:
                    LogInfoW(L"CertSetPrune, %s%s is no longer as this program wrote it and is left alone",
                             request.certFolder, Utf8ToWideLenient(entry));
                    aside.notOurs.push_back(w.path);
                    break;
                case Ownership::Shared:
                    LogInfoW(L"CertSetPrune, %s%s has another link and stays", request.certFolder,
                             Utf8ToWideLenient(entry));
                    sets[SetOf(name)].push_back(f);
                    break;
            }
        }

        NamingTexts naming(request.readBudget);
        if (!request.backupFoldersKnown) {
            LogWarnW(L"CertSetPrune, the list of other programs' backup folders cannot be read; no certificate set is "
                     L"removed");
            naming.complete = false;
        }
        for (const std::wstring& tree : request.configFolders) {
            if (naming.complete) naming.AddTree(tree);
        }
        for (const std::wstring& file : request.configFiles) {
            if (naming.complete) naming.AddFile(file);
        }
        for (const std::wstring& backup : request.backupFolders) {
            if (naming.complete) naming.AddTree(backup);
        }

        for (const auto& [set, files] : sets) {
            bool keep = !naming.complete || set == request.keepName;
            for (const OurFile& f : files) {
                if (f.st.st_nlink != 1 || naming.Names(Shown(f.entry))) keep = true;
            }
            for (const OurFile& f : files) {
                const std::string name = Shown(f.entry);
                if (keep) {
                    // Set aside by an interrupted run, named again since (or
                    // unsure now): back under its name.
                    if (f.entry != name && !present(name)) ::renameat(folder, f.entry.c_str(), folder, name.c_str());
                    aside.kept.push_back(Utf8ToWideLenient(name));
                    continue;
                }
                if (f.entry == name && ::renameat(folder, name.c_str(), folder, (kAsidePrefix + name).c_str()) != 0) {
                    LogWarnW(L"CertSetPrune, %s%s stays: %s", request.certFolder, Utf8ToWideLenient(name),
                             std::strerror(errno));
                    aside.kept.push_back(Utf8ToWideLenient(name));
                    continue;
                }
                aside.held_.push_back(CertSetsAside::Held{name, f.st.st_dev, f.st.st_ino});
            }
        }
        aside.judged = naming.complete;
    } catch (const std::exception& e) {
        LogWarnW(L"CertSetPrune, %s", Utf8ToWideLenient(e.what()));
        aside.PutBack();
        aside.judged = false;
    }
    return aside;
}

CertSetPruneResult PruneOldCertSets(const CertSetPruneRequest& request) {
    CertSetPruneResult result;
    CertSetsAside aside = SetAsideOldCertSets(request);
    result.notOurs = aside.notOurs;
    result.kept = aside.kept;
    if (!aside.judged) return result;
    if (request.stillValid && !aside.Empty() && !request.stillValid()) {
        aside.PutBack();
        LogWarnW(L"CertSetPrune, the web server's configuration still needs an older certificate set in %s; "
                 L"nothing is removed",
                 request.certFolder);
        return result;
    }
    for (const std::string& path : aside.Remove()) {
        result.removed.push_back(Utf8ToWideLenient(path.substr(path.rfind('/') + 1)));
    }
    result.done = true;
    return result;
}
