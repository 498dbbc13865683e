#include "deploy/VerifyFileServed.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/KeltoBase.h"

namespace {

constexpr std::size_t kMaxBody = 64 * 1024;
constexpr int kTryMs = 5000;
constexpr int kRetryMs = 500;

std::size_t Collect(const void* data, std::size_t size, std::size_t count, void* out) {
    auto* body = static_cast<std::string*>(out);
    const std::size_t n = size * count;
    if (body->size() + n > kMaxBody) return 0;  // too large: not the verification file
    body->append(static_cast<const char*>(data), n);
    return n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The content compared as a server hands out a text file: a line end added
// by nobody counts.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

VerifyFetch FetchVerifyFile(const std::string& url, int timeoutMs) {
    VerifyFetch r;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        r.error = "no transfer handle";
        return r;
    }
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // A fresh answer, not one a cache on the way kept.
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    r.reached = rc == CURLE_OK && status > 0;
    if (rc != CURLE_OK) {
        r.error = curl_easy_strerror(rc);
    } else if (status != 200) {
        r.error = "HTTP status " + std::to_string(status);
    } else {
        r.answered = true;
    }
    return r;
}

std::vector<VerifyFileMiss> WaitForVerifyFiles(const VerifySiteList& sites, const std::string& content,
                                               std::chrono::milliseconds bound,
                                               const std::function<bool(int ms)>& wait) {
    std::vector<VerifyFileMiss> pending;
    for (const VerifySiteInfo& site : sites) {
        const std::string url = WideToUtf8(site.verifyFileUrlPath);
        const bool known = std::any_of(pending.begin(), pending.end(), [&](const VerifyFileMiss& m) { return m.url == url; });
        if (!known) pending.push_back({url, site.verifyFileLocalPath, {}});
    }
    const std::string expected = Trimmed(content);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<VerifyFileMiss> unreachable;
    for (;;) {
        std::vector<VerifyFileMiss> still;
        for (VerifyFileMiss& miss : pending) {
            miss.last = FetchVerifyFile(miss.url, kTryMs);
            const VerifyFetch& f = miss.last;
            if (f.answered && Trimmed(f.body) == expected) continue;
            LogInfo("VerifyFileServed, %s does not serve the new verification file yet: %s", miss.url,
                    f.answered ? std::string("other content") : f.error);
            (f.reached ? still : unreachable).push_back(std::move(miss));
        }
        pending.swap(still);
        if (pending.empty() || std::chrono::steady_clock::now() >= deadline || !wait(kRetryMs)) break;
    }
    pending.insert(pending.end(), unreachable.begin(), unreachable.end());
    return pending;
}

void AwaitVerifyFilesServed(const VerifySiteList& sites, const std::string& content,
                            const std::function<bool(int ms)>& wait) {
    bool stopped = false;
    const std::vector<VerifyFileMiss> missing =
        WaitForVerifyFiles(sites, content, std::chrono::milliseconds(kVerifyFileWaitMs), [&](int ms) {
            stopped = !wait(ms);
            return !stopped;
        });
    if (stopped) ThrowEx(KeltoBase::kTextTaskStopped);
    for (const VerifyFileMiss& miss : missing) {
        if (!miss.last.reached) {
            LogWarn("VerifyFileServed, nothing answers %s here (%s); the gateway is asked anyway", miss.url,
                    miss.last.error);
            continue;
        }
        const std::wstring folder = miss.localPath.substr(0, miss.localPath.rfind(L'/') + 1);
        const std::string answer = miss.last.answered ? "other content" : miss.last.error;
        LogErrorW(L"VerifyFileServed, %s does not serve the file written in %s: %s", Utf8ToWideLenient(miss.url),
                  folder, Utf8ToWideLenient(answer));
        ThrowEx(kTextVerifyFileNotServed, Utf8ToWideLenient(miss.url), folder, Utf8ToWideLenient(answer));
    }
}
