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

// Fetches every distinct URL of sites until each serves `content`, waiting
// between tries with `wait` (false: stop requested, give up), for at most
// `bound` in all. A URL this machine cannot reach (no answer at all) is not
// waited for: the gateway may reach the site another way. Returns the URLs
// that did not serve it (empty: all did).
std::vector<std::string> WaitForVerifyFiles(const VerifySiteList& sites, const std::string& content,
                                            std::chrono::milliseconds bound,
                                            const std::function<bool(int ms)>& wait);

// The deployment's use of it: waits up to kVerifyFileWaitMs, logs the URLs
// that still do not serve the file (the gateway's own fetch decides then),
// and fails with the stop text when a stop was requested.
inline constexpr int kVerifyFileWaitMs = 30000;
void AwaitVerifyFilesServed(const VerifySiteList& sites, const std::string& content,
                            const std::function<bool(int ms)>& wait);
