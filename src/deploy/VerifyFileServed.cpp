/*
 * Checks that each site serves the verification file just written, by fetching it the way the
 * gateway will. FetchVerifyFile walks a redirect chain itself on one curl handle, one request per
 * hop, within a time limit for each hop and one for the whole chain, keeping the body of a final
 * 200 only. WaitForVerifyFiles fetches each distinct URL again with doubling pauses until it
 * serves the expected content. URLs it cannot reach are set aside and not fetched again.
 * AwaitVerifyFilesServed then either logs those misses or throws for a site that answered with
 * something else.
 */
#include "deploy/VerifyFileServed.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/KeltoBase.h"

namespace {

// A 200 body past 64 KiB makes Collect return 0, which ends the transfer with a write error, so
// the fetch is not answered.
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr int kHopMs = 5000;
constexpr int kChainMs = 10000;
// The pauses double from here: 500, 1000, 2000, 4000 and 8000 ms add up to 15.5 s. The sixth
// pause, 16 s, is cut to whatever is left of the 30 s wait.
constexpr int kFirstRetryMs = 500;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The answer being received: its body is kept for a 200 only, the one
// answer whose content counts; what a redirect or an error page says is
// read and dropped.
struct Receiving {
    CURL* curl = nullptr;
    std::string body;
};

// The status is read from the handle at every chunk. A non-200 body is reported as consumed so the
// transfer completes, but it is not kept.
std::size_t Collect(const void* data, std::size_t size, std::size_t count, void* out) {
    auto* to = static_cast<Receiving*>(out);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(to->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return n;
    if (to->body.size() + n > kMaxBody) return 0;  // too large: not the verification file
    to->body.append(static_cast<const char*>(data), n);
    return n;
}

// The content compared as a server hands out a text file: a line end added
// by nobody counts.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

bool IsFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only ASCII letters are lowered. Bytes above 127 stay as they are.
std::string LowerAsciiNarrow(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

// Any failure, or a part that is absent such as an empty query, gives an empty string.
std::string UrlPart(CURLU* u, CURLUPart what, unsigned int flags) {
    char* part = nullptr;
    if (curl_url_get(u, what, &part, flags) != CURLUE_OK || !part) return {};
    std::string text(part);
    curl_free(part);
    return text;
}

// A redirect's target: its scheme, host and port, and the form two
// spellings of one address share (http://A:80/x and http://a/x), for telling
// a URL asked before. False when it is no URL at all.
struct Target {
    std::string scheme, host, key;
    int port = 0;
};

bool ParseTarget(const std::string& url, Target& t) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    t.scheme = LowerAsciiNarrow(UrlPart(u.get(), CURLUPART_SCHEME, 0));
    t.host = LowerAsciiNarrow(UrlPart(u.get(), CURLUPART_HOST, 0));
    const std::string port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    t.port = 0;
    std::from_chars(port.data(), port.data() + port.size(), t.port);
    const std::string query = UrlPart(u.get(), CURLUPART_QUERY, 0);
    t.key = t.scheme + "://" + t.host + ":" + port + UrlPart(u.get(), CURLUPART_PATH, 0) +
            (query.empty() ? "" : "?" + query);
    return !t.scheme.empty();
}

}  // namespace

VerifyFetch FetchVerifyFile(const std::string& url, const VerifyRedirectScope& scope, int hopMs, int chainMs) {
    VerifyFetch r;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        r.error = "no transfer handle";
        return r;
    }
    CURL* c = curl.get();
    // The handle is carried so Collect can ask for the status of the answer it is receiving.
    Receiving receiving{c, {}};
    // Redirects are followed here, one at a time, so the chain can be told
    // and bounded as the gateway bounds it.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed by curl; the loop below walks them.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    // An empty string turns off any proxy, including one named in the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // A fresh answer, not one a cache on the way kept.
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    // The header list must live through every perform call; this frees it on each return.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &receiving);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(chainMs);
    std::vector<std::string> asked;
    Target target;
    // If the first URL does not parse, its raw text stands in as the key for loop detection.
    asked.push_back(ParseTarget(url, target) ? target.key : url);
    std::string at = url;
    for (;;) {
        // Each hop is noted with status 0 before it is asked. reached is reset so a failed request
        // leaves it false.
        r.chain.push_back({at, 0});
        r.reached = false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.error = "not asked: the redirects took longer than " + std::to_string(chainMs / 1000) + " s";
            return r;
        }
        receiving.body.clear();
        curl_easy_setopt(c, CURLOPT_URL, at.c_str());
        // The hop gets the smaller of hopMs and the time left, e.g. 3000 ms when only 3 s remain.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(hopMs, left.count())));
        const CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        r.chain.back().status = status;
        // Any HTTP answer counts as reached, error statuses included.
        r.reached = rc == CURLE_OK && status > 0;
        if (rc != CURLE_OK) {
            r.error = curl_easy_strerror(rc);
            return r;
        }
        if (status == 200) {
            r.answered = true;
            r.body = std::move(receiving.body);
            return r;
        }
        // The status is recorded first, so a 404 with no redirect ends with just "HTTP status
        // 404".
        r.error = "HTTP status " + std::to_string(status);
        const char* location = nullptr;
        // curl resolves the Location header against the current URL even though it does not follow
        // it. The text belongs to the handle, so it is copied before the next request.
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        if (!IsFollowedRedirect(status) || !location) return r;
        const std::string next = location;
        r.error += " to " + next;
        if (!ParseTarget(next, target) || (target.scheme != "http" && target.scheme != "https")) {
            r.error += ", not an http or https address";
            return r;
        }
        if (std::find(asked.begin(), asked.end(), target.key) != asked.end()) {
            r.error += ", asked before: the redirects go round in a loop";
            return r;
        }
        // asked holds the first URL plus each one followed. At the 11th redirect answer it holds
        // 11, so 10 redirects are followed and the 11th is refused.
        if (static_cast<int>(asked.size()) > kVerifyMaxRedirects) {
            r.error += ": more than " + std::to_string(kVerifyMaxRedirects) + " redirects";
            return r;
        }
        // The gateway fetches from elsewhere; what root would reach from
        // here at any other place is not what it sees.
        const std::string why = scope.WhyNotFollowed(target.host, target.port);
        if (!why.empty()) {
            // An answer was received, but the chain is marked unreached so the caller treats it as
            // unknowable, not as a miss.
            r.reached = false;
            r.error += ", not followed from here (" + why + ")";
            return r;
        }
        asked.push_back(target.key);
        at = next;
    }
}

std::string DescribeVerifyFetch(const VerifyFetch& f) {
    std::string text;
    // Each hop except the last is paired with the URL it led to. For example, [a 301, b 200] reads
    // "HTTP status 301 to b: other content".
    for (std::size_t i = 0; i + 1 < f.chain.size(); ++i) {
        text += "HTTP status " + std::to_string(f.chain[i].status) + " to " + f.chain[i + 1].url + ": ";
    }
    return text + (f.answered ? std::string("other content") : f.error);
}

std::vector<VerifyFileMiss> WaitForVerifyFiles(const VerifySiteList& sites, const VerifyRedirectScope& scope,
                                               const std::string& content, std::chrono::milliseconds bound,
                                               const std::function<bool(int ms)>& wait) {
    std::vector<VerifyFileMiss> pending;
    for (const VerifySiteInfo& site : sites) {
        const std::string url = WideToUtf8(site.verifyFileUrlPath);
        // Sites sharing a URL are fetched once, and the first site's local path is the one kept.
        const bool known = std::any_of(pending.begin(), pending.end(), [&](const VerifyFileMiss& m) { return m.url == url; });
        if (!known) pending.push_back({url, site.verifyFileLocalPath, {}});
    }
    // Both sides lose their trailing line ends before they are compared.
    const std::string expected = Trimmed(content);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<VerifyFileMiss> unreachable;
    int retryMs = kFirstRetryMs;
    for (int walk = 1;; ++walk) {
        std::vector<VerifyFileMiss> still;
        for (VerifyFileMiss& miss : pending) {
            miss.last = FetchVerifyFile(miss.url, scope, kHopMs, kChainMs);
            const VerifyFetch& f = miss.last;
            if (f.answered && Trimmed(f.body) == expected) continue;
            LogInfo("VerifyFileServed, %s does not serve the new verification file yet: %s", miss.url,
                    DescribeVerifyFetch(f));
            (f.reached ? still : unreachable).push_back(std::move(miss));
        }
        pending.swap(still);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The loop stops when every URL is served, after kVerifyMaxWalks walks, or once the bound
        // has run out.
        if (pending.empty() || walk >= kVerifyMaxWalks || left.count() <= 0) break;
        if (!wait(static_cast<int>(std::min<long long>(retryMs, left.count())))) break;
        retryMs *= 2;
    }
    // Reached misses come first in the result and unreached ones after.
    pending.insert(pending.end(), unreachable.begin(), unreachable.end());
    return pending;
}

void AwaitVerifyFilesServed(const VerifySiteList& sites, const VerifyRedirectScope& scope,
                            const std::string& content, const std::function<bool(int ms)>& wait) {
    bool stopped = false;
    const std::vector<VerifyFileMiss> missing =
        WaitForVerifyFiles(sites, scope, content, std::chrono::milliseconds(kVerifyFileWaitMs), [&](int ms) {
            stopped = !wait(ms);
            return !stopped;
        });
    if (stopped) ThrowEx(KeltoBase::kTextTaskStopped);
    for (const VerifyFileMiss& miss : missing) {
        const std::string answer = DescribeVerifyFetch(miss.last);
        // Unreached misses are only logged. Because reached misses come first, a throw below means
        // these warnings are never logged.
        if (!miss.last.reached) {
            LogWarn("VerifyFileServed, %s cannot be checked from here (%s); the gateway is asked anyway", miss.url,
                    answer);
            continue;
        }
        // The folder keeps the trailing "/". A path with no "/" gives an empty folder, since npos
        // + 1 is 0.
        const std::wstring folder = miss.localPath.substr(0, miss.localPath.rfind(L'/') + 1);
        LogErrorW(L"VerifyFileServed, %s does not serve the file written in %s: %s", Utf8ToWideLenient(miss.url),
                  folder, Utf8ToWideLenient(answer));
        // Only the first reached miss is reported; any later ones are not logged.
        ThrowEx(kTextVerifyFileNotServed, Utf8ToWideLenient(miss.url), folder, Utf8ToWideLenient(answer));
    }
}
