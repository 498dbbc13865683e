// Where a run writes, judged before the gateway is asked: a link or a folder
// another user controls is found while nothing has been written yet, not
// after a certificate was issued and its key put down.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/CertFiles.h"
#include "deploy/KeltoBase.h"
#include "deploy/VerifyFileRecord.h"
#include "platform/TrustedProgram.h"

namespace {

std::wstring WithSlash(std::wstring folder) {
    if (!folder.empty() && folder.back() != L'/') folder.push_back(L'/');
    return folder;
}

// The path with the links of its existing part resolved, the rest kept: a
// server may keep its configuration behind a link by its own layout (a
// linked conf/ folder among its ConfigFolders).
std::wstring Resolved(const std::wstring& path) {
    std::string rest;
    std::string head = WideToUtf8(path);
    while (head.size() > 1) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(head.c_str(), nullptr), &std::free);
        if (real) {
            std::string joined = real.get();
            if (!rest.empty()) joined += (joined.back() == '/' ? "" : "/") + rest;
            if (!path.empty() && path.back() == L'/' && (joined.empty() || joined.back() != '/')) joined.push_back('/');
            return Utf8ToWideLenient(joined);
        }
        while (head.size() > 1 && head.back() == '/') head.pop_back();
        const std::size_t slash = head.rfind('/');
        if (slash == std::string::npos) break;
        rest = head.substr(slash + 1) + (rest.empty() ? "" : "/" + rest);
        head.resize(slash == 0 ? 1 : slash);
    }
    return path;
}

constexpr const wchar_t* kNotAFolder = L"it is not a folder";

[[noreturn]] void Refuse(const std::wstring& path, const std::wstring& why) {
    LogErrorW(L"KeltoBase::CheckWritePaths, %s: %s", path, why);
    ThrowEx(KeltoBase::kTextUnsafeWritePath, path, why);
}

}  // namespace

std::vector<std::wstring> KeltoBase::ServerWritePaths() const {
    const std::wstring certFolder = CertFolder();
    if (!certFolder.empty()) return {certFolder};
    if (run.webRoot.empty()) return {};
    return {run.webRoot + kServerCertFolder};
}

void KeltoBase::CheckWritePaths(const SiteInfoList& verifiedSites) {
    // Our own folders: root's (or ours) alone.
    const std::wstring program = ProgramDir();
    for (const wchar_t* sub : {L"Config/Backup/", L"Config/Key/", L"Config/Cert/"}) {
        std::string why;
        if (!platform::IsTrustedBelow(WideToUtf8(program), WideToUtf8(program + sub), platform::TrustUse::RunAsRoot,
                                      static_cast<uid_t>(-1), &why)) {
            Refuse(program + sub, Utf8ToWideLenient(why));
        }
    }

    // The server's tree: inside its folders once links are resolved, and
    // changeable by nobody but root, us or the server's own user.
    uid_t serverUser = static_cast<uid_t>(-1);
    struct stat proc {};
    if (run.pid > 0 && ::stat(("/proc/" + std::to_string(run.pid)).c_str(), &proc) == 0) serverUser = proc.st_uid;
    const std::vector<std::wstring> folders = ConfigFolders();
    for (const std::wstring& path : ServerWritePaths()) {
        std::wstring why = L"it lies outside the web server's folder";
        bool trusted = false;
        for (const std::wstring& folder : folders) {
            std::wstring top = WithSlash(folder);
            std::wstring below = path;
            if (top.size() < 2) continue;
            if (path.compare(0, top.size(), top) != 0) {
                // Reached through a link another of the server's folders
                // stands for: judged where it really lies.
                top = WithSlash(Resolved(top));
                below = Resolved(path);
                if (top.size() < 2 || below.compare(0, top.size(), top) != 0) continue;
            }
            std::string reason;
            if (platform::IsTrustedBelow(WideToUtf8(top), WideToUtf8(below), platform::TrustUse::ServiceData,
                                         serverUser, &reason)) {
                trusted = true;
                break;
            }
            why = Utf8ToWideLenient(reason);
        }
        if (!trusted) Refuse(path, why);
        // A folder the run makes or writes in (its path ends with "/"): a
        // file of that name would fail the write after the gateway was asked.
        std::string folder = WideToUtf8(path);
        if (folder.size() < 2 || folder.back() != '/') continue;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) Refuse(path, kNotAFolder);
    }

    // A site's content belongs to whoever runs the site; the verification
    // file is public and written without following links; a file of the
    // site's there is written into in place and given its content back, a
    // link set aside and put back (deploy/VerifyFileRecord.h): what that
    // write refuses would fail it after the gateway was asked.
    for (const SiteInfo& site : verifiedSites) {
        if (site.siteDir.empty()) continue;
        struct stat st {};
        std::wstring file = site.verifyFile;
        if (file.empty()) {
            const std::wstring auth = WithSlash(site.siteDir) + L"auth";
            if (::lstat(WideToUtf8(auth).c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) Refuse(auth, L"it is a symbolic link");
            if (!S_ISDIR(st.st_mode)) Refuse(auth, kNotAFolder);
            file = auth + L"/auth.txt";
        } else {
            // A file the configuration names: its folder is the
            // configuration's, links and all, but must be a folder.
            const std::wstring folder = file.substr(0, file.rfind(L'/') + 1);
            if (::stat(WideToUtf8(folder).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) Refuse(folder, kNotAFolder);
        }
        if (::lstat(WideToUtf8(file).c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;  // set aside while ours stands there
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) Refuse(file, L"it is not a plain file of its own");
        if (st.st_size > kMaxSiteVerifyFileBytes) Refuse(file, L"it is larger than a verification file");
    }
}
