#pragma once
// Before the gateway is asked to check the domains: each verification URL is
// fetched from the site as the gateway will fetch it, until it serves the
// file just written. A server that caches static files (Tomcat keeps them a
// few seconds) would otherwise show the gateway the previous run's file.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cert/VerifySiteInfo.h"

// What one fetch of a URL gave: the body (bounded) of a 200 answer, or why not.
struct VerifyFetch {
    bool reached = false;   // the site gave an HTTP answer
    bool answered = false;  // ... with status 200
    std::string body;
    std::string error;
};

// Fetches url (http or https; the certificate is not checked, only the
// content matters) within timeoutMs, following no redirect.
VerifyFetch FetchVerifyFile(const std::string& url, int timeoutMs);

// A verification URL that did not serve the file, and what it gave.
struct VerifyFileMiss {
    std::string url;
    std::wstring localPath;  // where the file was written for it
    VerifyFetch last;        // the last fetch
};

// Fetches every distinct URL of sites until each serves `content`, waiting
// between tries with `wait` (false: stop requested, give up), for at most
// `bound` in all. A URL this machine cannot reach (no answer at all) is not
// waited for: the gateway may reach the site another way. Returns the URLs
// that did not serve it (empty: all did).
std::vector<VerifyFileMiss> WaitForVerifyFiles(const VerifySiteList& sites, const std::string& content,
                                               std::chrono::milliseconds bound,
                                               const std::function<bool(int ms)>& wait);

// The deployment's use of it: waits up to kVerifyFileWaitMs; fails with the
// stop text when a stop was requested, and with kTextVerifyFileNotServed
// when a site answered but not with the file (the gateway would only be
// refused). A URL nothing answers here is logged, and the gateway asked.
inline constexpr int kVerifyFileWaitMs = 30000;
void AwaitVerifyFilesServed(const VerifySiteList& sites, const std::string& content,
                            const std::function<bool(int ms)>& wait);

// %s: the URL fetched, %s: the folder the file was written in, %s: what the
// site answered.
inline constexpr const wchar_t* kTextVerifyFileNotServed =
    L"%s does not serve the domain check's file, which was written in the folder %s (the site answered: %s): "
    L"the site's requests for it go elsewhere, to an application (proxy_pass, ProxyPass) or another folder. "
    L"Sites whose requests go to an application are not supported; nothing was changed";
