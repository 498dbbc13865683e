#pragma once
// The HTTPS client of every exchange: JSON posts to the gateway and the
// feedback endpoint, downloads of update files. Transfers of the whole process
// run one at a time; every one verifies the server's certificate and host name
// against the system's trusted roots, and only https URLs are accepted.
#include <cstddef>
#include <mutex>
#include <string>

// Held around every transfer of the process.
extern std::mutex g_transferLock;

class CCommunicator {
public:
    // The most an answer to Post may hold; gateway and feedback answers are
    // a few kilobytes.
    static constexpr unsigned long long kMaxAnswerBytes = 4ull << 20;

    explicit CCommunicator(std::wstring url) : m_url(std::move(url)) {}

    // POSTs body to the URL and sets reply to the answer from its first "{".
    // Any failure (transport, certificate, time-out, HTTP status outside 2xx,
    // an answer cut off, without "{" or larger than kMaxAnswerBytes) throws
    // "communication failed".
    void Post(std::string& reply, const std::string& body);
    // The same exchange without a log line: false with the reason in `why`,
    // for callers that log an endpoint's failures their own way.
    bool TryPost(std::string& reply, const std::string& body, std::string& why);

    // Saves the URL's content to path. The file appears only when the whole
    // answer arrived with a 2xx status within the download time and size
    // limits (settings); on failure an existing file is left as
    // it was and "CCommunicator::Download, file path: <path>" is thrown.
    static void Download(const std::wstring& url, const std::wstring& path);

    // libcurl write callbacks.
    static std::size_t WriteToString(const void* data, std::size_t size, std::size_t count, void* reply);
    static std::size_t WriteToFile(const void* data, std::size_t size, std::size_t count, void* file);

private:
    std::wstring m_url;
};
