#include "common/Communicator.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Settings.h"
#include "platform/TempNames.h"
#include "platform/UniqueFd.h"
#include "common/Utf8Conv.h"

std::mutex g_transferLock;

namespace {

constexpr const char* kUserAgent = "vantreo-0.1.0-windows08.x86_64";
constexpr long kPostTimeoutSeconds = 60;
// A download that moves no byte for this long is given up early, so a
// stalled server does not hold the transfer lock until the total limit.
constexpr long kStallSeconds = 60;

// Where an answer goes, and how much of it is accepted: a server that sends
// more is cut off instead of filling memory or the disk.
struct Sink {
    std::string* text = nullptr;
    FILE* file = nullptr;
    unsigned long long limit = 0;
    unsigned long long received = 0;
    bool overflowed = false;
};

std::size_t WriteBounded(char* data, std::size_t size, std::size_t count, void* user) {
    Sink* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * count;
    if (sink->received + bytes > sink->limit) {
        sink->overflowed = true;
        return 0;  // makes libcurl abort the transfer
    }
    sink->received += bytes;
    if (sink->text) return CCommunicator::WriteToString(data, size, count, sink->text);
    return CCommunicator::WriteToFile(data, size, count, sink->file);
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct FileDeleter {
    void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileDeleter>;

// libcurl's global state is set up once for the process and never torn down:
// set-up and tear-down are not thread-safe, and transfers run from several
// threads.
CurlPtr NewCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
    return CurlPtr(curl_easy_init());
}

// Options every transfer shares: https only (also for redirects, which are
// not followed anyway), full verification against the system's roots.
bool SetCommonOptions(CURL* curl, const std::string& url) {
    return curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
}

bool IsHttpsUrl(const std::string& url) {
    return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

long HttpStatus(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Runs the transfer under the process-wide lock; returns "" on success, else
// why it failed (for the log, never for the caller's message).
std::string Perform(CURL* curl, char (&errorBuffer)[CURL_ERROR_SIZE]) {
    errorBuffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    CURLcode code;
    {
        std::lock_guard<std::mutex> lock(g_transferLock);
        code = curl_easy_perform(curl);
    }
    if (code != CURLE_OK)
        return FormatA("%s (%d)", errorBuffer[0] ? errorBuffer : curl_easy_strerror(code), static_cast<int>(code));
    long status = HttpStatus(curl);
    if (status < 200 || status > 299) return FormatA("HTTP status %d", static_cast<int>(status));
    return {};
}

}  // namespace

std::size_t CCommunicator::WriteToString(const void* data, std::size_t size, std::size_t count, void* reply) {
    if (!data || !reply) return 0;  // makes libcurl abort the transfer
    static_cast<std::string*>(reply)->append(static_cast<const char*>(data), size * count);
    return size * count;
}

std::size_t CCommunicator::WriteToFile(const void* data, std::size_t size, std::size_t count, void* file) {
    if (!data || !file) return 0;
    return fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

void CCommunicator::Post(std::string& reply, const std::string& body) {
    std::string why;
    if (TryPost(reply, body, why)) return;
    LogWarn("CCommunicator::Post, %s: %s", WideToUtf8(m_url), why);
    ThrowEx(TEXT_COMMUNICATION_FAILED);
}

bool CCommunicator::TryPost(std::string& reply, const std::string& body, std::string& why) {
    reply.clear();
    why.clear();
    std::string url = WideToUtf8(m_url);
    if (!IsHttpsUrl(url)) {
        why = "not an https URL";
    } else if (CurlPtr curl = NewCurl(); !curl) {
        why = "no curl handle";
    } else {
        char errorBuffer[CURL_ERROR_SIZE];
        std::string answer;
        Sink sink;
        sink.text = &answer;
        sink.limit = kMaxAnswerBytes;
        bool set = SetCommonOptions(curl.get(), url) &&
                   curl_easy_setopt(curl.get(), CURLOPT_POST, 1L) == CURLE_OK &&
                   curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK &&
                   curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())) == CURLE_OK &&
                   curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &WriteBounded) == CURLE_OK &&
                   curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
                   curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE,
                                    static_cast<curl_off_t>(kMaxAnswerBytes)) == CURLE_OK &&
                   curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kPostTimeoutSeconds) == CURLE_OK &&
                   curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, kUserAgent) == CURLE_OK;
        if (!set) {
            why = "setting up the transfer failed";
        } else {
            why = Perform(curl.get(), errorBuffer);
            if (sink.overflowed) why = FormatA("answer larger than %d bytes", static_cast<long long>(kMaxAnswerBytes));
            if (why.empty()) {
                auto brace = answer.find('{');
                if (brace == std::string::npos) {
                    why = "answer without \"{\"";
                } else {
                    reply = answer.substr(brace);
                    return true;
                }
            }
        }
    }
    return false;
}

void CCommunicator::Download(const std::wstring& url, const std::wstring& path) {
    std::string narrowUrl = WideToUtf8(url);
    std::string target = WideToUtf8(path);
    auto fail = [&] { ThrowEx(L"%s, file path: %s", std::wstring(L"CCommunicator::Download"), path); };
    if (!IsHttpsUrl(narrowUrl) || target.empty()) fail();
    CurlPtr curl = NewCurl();
    if (!curl) fail();

    // The answer goes to a temporary file beside the target and replaces it
    // only when complete, so a broken transfer or an error page never ends up
    // under the target's name.
    // Named so that a later download of the same target removes what a
    // killed one left.
    const std::size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (platform::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
        platform::RemoveStaleTemps(dir.get(), name);
    }
    std::string temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                       platform::TempPatternFor(name);
    int fd = mkstemp(temp.data());
    if (fd < 0) fail();
    fchmod(fd, 0644);
    FilePtr file(fdopen(fd, "wb"));
    if (!file) {
        close(fd);
        unlink(temp.c_str());
        fail();
    }
    char errorBuffer[CURL_ERROR_SIZE];
    Sink sink;
    sink.file = file.get();
    sink.limit = static_cast<unsigned long long>(Settings::DownloadSizeLimitBytes());
    const long timeLimit = Settings::DownloadTimeLimitSeconds();
    bool set = SetCommonOptions(curl.get(), narrowUrl) &&
               curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &WriteBounded) == CURLE_OK &&
               curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
               curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit)) ==
                   CURLE_OK &&
               curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeLimit) == CURLE_OK &&
               curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kStallSeconds) == CURLE_OK &&
               curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
               curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, kStallSeconds) == CURLE_OK;
    const std::string why = set ? Perform(curl.get(), errorBuffer) : std::string("setting up the transfer failed");
    if (!why.empty()) {
        LogWarn("CCommunicator::Download, %s: %s", narrowUrl,
                sink.overflowed ? FormatA("larger than %d bytes", static_cast<long long>(sink.limit)) : why);
    }
    bool ok = why.empty();
    ok = fflush(file.get()) == 0 && fsync(fileno(file.get())) == 0 && ok;
    ok = fclose(file.release()) == 0 && ok;
    if (ok && rename(temp.c_str(), target.c_str()) == 0) return;
    unlink(temp.c_str());
    fail();
}
