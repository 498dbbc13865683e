/*
 * Fetches a URL with libcurl the way a gateway checks domain control, following redirects by hand
 * so that every hop is recorded. Each hop reuses one curl handle, with proxies bypassed, peer and
 * host checks off and only http and https allowed. A 200 answer ends the walk with ok set. Any
 * other status without a usable redirect, a transport error, a non-http(s) target or too many
 * redirects ends it with error set.
 */
#include "support/TestGatewayFetch.h"

#include <curl/curl.h>

#include <memory>

namespace testsupport {

namespace {

// A time-out for each single request, not for the whole walk.
constexpr long kHopMs = 10000;
constexpr int kMaxRedirects = 10;

size_t KeepBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    // Once more than 64 KiB is held, the next chunk is refused, which makes curl_easy_perform fail
    // with a write error; an oversized body therefore ends as an error rather than being
    // truncated.
    if (body->size() > 65536) return 0;
    body->append(data, size * count);
    return size * count;
}

}  // namespace

GatewayFetch FetchAsGateway(const std::string& url) {
    GatewayFetch r;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        r.error = "curl_easy_init failed";
        return r;
    }
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kHopMs);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    std::string at = url;
    std::string walked;
    for (int redirects = 0;; ++redirects) {
        r.body.clear();
        walked += (walked.empty() ? "" : " -> ") + at;
        curl_easy_setopt(c, CURLOPT_URL, at.c_str());
        const CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK) {
            r.error = "cannot fetch " + walked + ": " + curl_easy_strerror(rc);
            return r;
        }
        walked += " (HTTP " + std::to_string(status) + ")";
        if (status == 200) {
            r.ok = true;
            return r;
        }
        const char* location = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!redirect || !location) {
            r.error = "cannot fetch " + walked;
            return r;
        }
        // The check comes after ten redirects have been followed, so at most eleven requests are
        // made.
        if (redirects == kMaxRedirects) {
            r.error = "cannot fetch " + walked + ": stopped after " + std::to_string(kMaxRedirects) + " redirects";
            return r;
        }
        at = location;
        // Without "://", find gives npos and substr keeps the whole text, which then fails the
        // comparison.
        const std::string scheme = at.substr(0, at.find("://"));
        if (scheme != "http" && scheme != "https") {
            r.error = "cannot fetch " + walked + ": redirected to " + at + ", not an http(s) URL";
            return r;
        }
    }
}

}  // namespace testsupport
