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
#include "deploy/VerifyRedirectScope.h"

// One answer on the way to the file: the URL asked and its HTTP status (0:
// no HTTP answer).
struct VerifyHop {
    std::string url;
    long status = 0;
};

// What one fetch of a URL gave, redirects followed: the body (bounded) of a
// final 200 answer, or why not.
struct VerifyFetch {
    // The chain came to an end here: the last URL asked gave an HTTP answer
    // and, were it a redirect, one this check follows.
    bool reached = false;
    bool answered = false;  // ... with status 200
    std::string body;
    std::string error;            // why not: the chain walked and how it ended
    std::vector<VerifyHop> chain; // every URL asked, in order
};

// The redirects the gateway follows, as many and no more: a longer chain is
// one the gateway gives up on too.
inline constexpr int kVerifyMaxRedirects = 10;

// Fetches url as the gateway does: http or https, the certificate of every
// site on the way unchecked (the one being replaced may be self-signed or
// expired: only the content matters), redirects with 301, 302, 303, 307 and
// 308 followed, at most kVerifyMaxRedirects of them. Each request within
// hopMs, the whole chain within chainMs. A chain back to a URL already asked
// ends there. A redirect that `scope` does not allow is not fetched: the
// chain stops there unreached, its verdict the gateway's.
VerifyFetch FetchVerifyFile(const std::string& url, const VerifyRedirectScope& scope, int hopMs, int chainMs);

// What the site answered, for the log and the user: each redirect followed
// ("HTTP status 301 to <URL>: "), then how the chain ended (a status, a
// transfer error, "other content" for a 200).
std::string DescribeVerifyFetch(const VerifyFetch& fetch);

// A verification URL that did not serve the file, and what it gave.
struct VerifyFileMiss {
    std::string url;
    std::wstring localPath;  // where the file was written for it
    VerifyFetch last;        // the last fetch
};

// A site's chain is walked this many times at most: enough for a server
// that caches static files for seconds to show the new file, and few enough
// that a site sending the check somewhere is not hammered for the whole wait.
inline constexpr int kVerifyMaxWalks = 7;

// Fetches every distinct URL of sites until each serves `content`, waiting
// between walks with `wait` (false: stop requested, give up), each wait
// twice the one before, for at most `bound` in all and kVerifyMaxWalks
// walks. A URL whose chain does not end here (no answer at all, or a
// redirect that `scope` does not follow) is not walked again: the gateway
// may reach the site another way. Returns the URLs that did not serve it
// (empty: all did).
std::vector<VerifyFileMiss> WaitForVerifyFiles(const VerifySiteList& sites, const VerifyRedirectScope& scope,
                                               const std::string& content, std::chrono::milliseconds bound,
                                               const std::function<bool(int ms)>& wait);

// The deployment's use of it: waits up to kVerifyFileWaitMs; fails with the
// stop text when a stop was requested, and with kTextVerifyFileNotServed
// when a site answered but not with the file (the gateway would only be
// refused). A URL whose chain does not end here is logged, and the gateway
// asked.
inline constexpr int kVerifyFileWaitMs = 30000;
void AwaitVerifyFilesServed(const VerifySiteList& sites, const VerifyRedirectScope& scope,
                            const std::string& content, const std::function<bool(int ms)>& wait);

// %s: the URL fetched, %s: the folder the file was written in, %s: what the
// site answered, each redirect on the way included. Only what was seen: why
// the site answers so is the administrator's to tell.
inline constexpr const wchar_t* kTextVerifyFileNotServed =
    L"%s does not serve the domain check's file, which was written in the folder %s (the site answered: %s); "
    L"the gateway fetches it the same way and would refuse the domain, so nothing was changed";
