#include "deploy/CertSetPrune.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "platform/UniqueFd.h"

namespace {

namespace fs = std::filesystem;

// Longer suffix first: "x.chain.crt" is set "x", not "x.chain".
constexpr const wchar_t* kSuffixes[] = {L".chain.crt", L".crt", L".key", L".pfx"};
// A set while it is set aside, until the server's test has passed.
constexpr const char* kAsidePrefix = ".pruning-";

// Bounds of the reading: a configuration tree is small; one that is not
// (a whole application folder) is read up to these, else nothing goes.
constexpr std::size_t kMaxFileBytes = 4u << 20;
constexpr std::size_t kMaxTotalBytes = 128u << 20;
constexpr std::size_t kMaxEntries = 100000;

bool EndsWith(const std::wstring& s, const std::wstring& suffix) {
    return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsCertFileName(const std::string& name) {
    for (const wchar_t* suffix : kSuffixes) {
        if (EndsWith(Utf8ToWideLenient(name), suffix)) return true;
    }
    return false;
}

// Every text that may name a certificate file: the files of the trees and
// the targets of their links.
class NamingTexts {
public:
    bool complete = true;
    std::vector<std::string> texts;

    void AddTree(const std::wstring& folder) {
        std::error_code ec;
        const fs::path root(WideToUtf8(folder));
        if (!fs::is_directory(fs::symlink_status(root, ec)) && !fs::is_directory(fs::status(root, ec))) return;
        fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
        if (ec) return Incomplete(folder, ec);
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) return Incomplete(folder, ec);
            if (++entries_ > kMaxEntries) return Incomplete(folder, std::make_error_code(std::errc::file_too_large));
            AddEntry(it->path());
        }
    }

    // Only the folder's own files: copies lie side by side.
    void AddFolder(const std::wstring& folder) {
        std::error_code ec;
        const fs::path root(WideToUtf8(folder));
        if (!fs::is_directory(fs::symlink_status(root, ec))) return;
        for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (fs::is_regular_file(it->symlink_status(ec))) AddEntry(it->path());
        }
    }

    bool Names(const std::string& fileName) const {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(fileName) != std::string::npos; });
    }

private:
    void Incomplete(const std::wstring& folder, const std::error_code& ec) {
        LogWarnW(L"CertSetPrune, %s cannot be read whole (%s); no certificate set is removed", folder,
                 Utf8ToWideLenient(ec.message()));
        complete = false;
    }

    void AddEntry(const fs::path& path) {
        std::error_code ec;
        const fs::file_status self = fs::symlink_status(path, ec);
        if (fs::is_symlink(self)) {
            const fs::path target = fs::read_symlink(path, ec);
            if (!ec) texts.push_back(target.string());
        }
        // Certificates and keys name no files; reading them would only
        // bring keys into memory.
        if (IsCertFileName(path.filename().string())) return;
        if (!fs::is_regular_file(fs::status(path, ec))) return;
        std::string bytes;
        if (!platform::ReadWholeFile(path.string(), bytes, kMaxFileBytes)) return;
        total_ += bytes.size();
        if (total_ > kMaxTotalBytes) {
            Incomplete(Utf8ToWideLenient(path.string()), std::make_error_code(std::errc::file_too_large));
            return;
        }
        texts.push_back(std::move(bytes));
    }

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

bool IsRegularEntry(int fd, const std::string& name) {
    struct stat st {};
    return ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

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

CertSetPruneResult PruneOldCertSets(const CertSetPruneRequest& request) {
    CertSetPruneResult result;
    try {
        if (request.certFolder.empty() || request.keepName.empty()) return result;
        platform::UniqueFd folder = OpenCertFolder(request);
        if (!folder) {
            LogWarnW(L"CertSetPrune, %s cannot be opened without following links; nothing is removed",
                     request.certFolder);
            return result;
        }

        // Our files by set; a set left aside by an interrupted run counts
        // as its files.
        std::map<std::wstring, std::vector<std::string>> sets;
        for (std::string name : FolderEntries(folder.get())) {
            if (!IsRegularEntry(folder.get(), name)) continue;
            std::wstring set;
            if (CertSetOfFileName(Utf8ToWideLenient(Shown(name)), set)) sets[set].push_back(name);
        }
        // The set just written must be here, or this is not the folder the
        // run wrote to.
        if (sets.find(request.keepName) == sets.end()) {
            LogWarnW(L"CertSetPrune, %s holds no set %s; nothing is removed", request.certFolder, request.keepName);
            return result;
        }

        NamingTexts naming;
        for (const std::wstring& tree : request.configFolders) naming.AddTree(tree);
        if (!naming.complete) return result;
        for (const std::wstring& backup : request.backupFolders) naming.AddFolder(backup);

        std::vector<std::string> gone;
        for (const auto& [set, files] : sets) {
            bool keep = set == request.keepName;
            for (const std::string& f : files) {
                if (f.rfind(kAsidePrefix, 0) != 0 && naming.Names(Shown(f))) keep = true;
            }
            for (const std::string& f : files) {
                if (keep) {
                    // Set aside by an interrupted run, named again since.
                    if (f != Shown(f)) ::renameat(folder.get(), f.c_str(), folder.get(), Shown(f).c_str());
                    result.kept.push_back(Utf8ToWideLenient(Shown(f)));
                } else {
                    gone.push_back(f);
                }
            }
        }

        // Set aside first: when the server's own test misses one of them
        // (named from a file outside the trees read), all come back.
        std::vector<std::string> aside;
        for (const std::string& f : gone) {
            const std::string held = kAsidePrefix + Shown(f);
            if (f == held || ::renameat(folder.get(), f.c_str(), folder.get(), held.c_str()) == 0) {
                aside.push_back(held);
            } else {
                LogWarnW(L"CertSetPrune, %s%s stays: %s", request.certFolder, Utf8ToWideLenient(f),
                         std::strerror(errno));
                result.kept.push_back(Utf8ToWideLenient(f));
            }
        }
        if (request.stillValid && !aside.empty() && !request.stillValid()) {
            for (const std::string& held : aside) {
                ::renameat(folder.get(), held.c_str(), folder.get(), Shown(held).c_str());
                result.kept.push_back(Utf8ToWideLenient(Shown(held)));
            }
            LogWarnW(L"CertSetPrune, the web server's configuration still needs an older certificate set in %s; "
                     L"nothing is removed",
                     request.certFolder);
            return result;
        }
        for (const std::string& held : aside) {
            const std::wstring shown = Utf8ToWideLenient(Shown(held));
            if (::unlinkat(folder.get(), held.c_str(), 0) == 0) {
                result.removed.push_back(shown);
                LogInfoW(L"CertSetPrune, removed %s%s, which nothing names", request.certFolder, shown);
            } else {
                LogWarnW(L"CertSetPrune, %s%s stays: %s", request.certFolder, Utf8ToWideLenient(held),
                         std::strerror(errno));
            }
        }
        result.done = true;
    } catch (const std::exception& e) {
        LogWarnW(L"CertSetPrune, %s", Utf8ToWideLenient(e.what()));
    }
    return result;
}
