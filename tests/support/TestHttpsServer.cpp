#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "support/TestHttpsServer.h"
#include "support/TestGatewaySite.h"

#include <httplib.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

std::string TestCaDir() {
    // The folder named by the environment variable; empty when unset, which makes
    // PlaceOldCertificate return false and the default constructor throw.
    const char* dir = std::getenv("VANTREO_TEST_CA");
    return dir ? dir : "";
}

bool PlaceOldCertificate(const std::string& folder) {
    const std::string ca = TestCaDir();
    if (ca.empty()) return false;
    std::filesystem::create_directories(folder);
    CopyFileForTest(ca + "/server.crt", folder + "/old.crt");
    CopyFileForTest(ca + "/server.key", folder + "/old.key");
    // The copies throw on failure; the result reports only whether the key could be restricted to
    // its owner.
    return ::chmod((folder + "/old.key").c_str(), 0600) == 0;
}

std::string TestRequest::Header(const std::string& name) const {
    // Header names compare without letter case; the first match found is returned, or an empty
    // string when none matches.
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return {};
}

TestHttpsServer::TestHttpsServer() {
    std::string dir = TestCaDir();
    if (dir.empty()) throw std::runtime_error("VANTREO_TEST_CA is not set (run inside scripts/testns)");
    Start(dir + "/server.crt", dir + "/server.key");
}

TestHttpsServer::TestHttpsServer(const std::string& certFile, const std::string& keyFile) {
    Start(certFile, keyFile);
}

void TestHttpsServer::Start(const std::string& certFile, const std::string& keyFile) {
    server_ = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
    if (!server_->is_valid()) throw std::runtime_error("test server: cannot load " + certFile);
    // Idle keep-alive connections close after one second.
    server_->set_keep_alive_timeout(1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(&req, &res); };
    // Every path of these four methods reaches Handle, which does its own lookup by method and
    // path.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    // bind_to_any_port returns the port the kernel chose, or zero or less on failure.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind on 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Accepting starts in the thread; connections made before are queued by the
    // kernel anyway, but wait so that is_running() holds for the caller.
    for (int i = 0; i < 500 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TestHttpsServer::~TestHttpsServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is set and all waiters are woken before stop and join, so delayed and stalled
        // handlers can return; otherwise join would wait on a handler blocked in WaitStalled.
        stopping_ = true;
    }
    wake_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestHttpsServer::Url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
}

void TestHttpsServer::SetRoute(const std::string& method, const std::string& path, TestResponse response) {
    // The response is copied into the handler, so each request gets the same answer until the
    // route is replaced.
    SetHandler(method, path, [response](const TestRequest&) { return response; });
}

void TestHttpsServer::SetHandler(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A later handler for the same method and path replaces the earlier one.
    routes_[{method, path}] = std::move(handler);
}

void TestHttpsServer::ClearRoutes() {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_.clear();
}

std::vector<TestRequest> TestHttpsServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void TestHttpsServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

void TestHttpsServer::ReleaseStalled() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++releaseGeneration_;
    }
    wake_.notify_all();
}

bool TestHttpsServer::WaitStalled() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for a ReleaseStalled call made after this point, or for destruction; releases made
    // earlier do not count. It always returns true.
    unsigned generation = releaseGeneration_;
    wake_.wait(lock, [&] { return stopping_ || releaseGeneration_ != generation; });
    return true;
}

void TestHttpsServer::Handle(const void* reqPtr, void* resPtr) {
    const auto& req = *static_cast<const httplib::Request*>(reqPtr);
    auto& res = *static_cast<httplib::Response*>(resPtr);

    TestRequest seen;
    seen.method = req.method;
    seen.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) seen.query = req.target.substr(q + 1);
    seen.body = req.body;
    for (const auto& [key, value] : req.headers) seen.headers.emplace(key, value);
    seen.start = std::chrono::steady_clock::now();

    Handler handler;
    std::size_t index;
    {
        // The request is logged before the handler runs, so stalled requests show in Requests().
        // The handler is copied out and called without the lock, so a slow handler does not block
        // others.
        std::lock_guard<std::mutex> lock(mutex_);
        index = requests_.size();
        requests_.push_back(seen);
        auto it = routes_.find({seen.method, seen.path});
        if (it != routes_.end()) handler = it->second;
    }
    auto markEnd = [this, index] {
        std::lock_guard<std::mutex> lock(mutex_);
        // The index is checked because ClearRequests may have emptied the log in the meantime.
        if (index < requests_.size()) requests_[index].end = std::chrono::steady_clock::now();
    };

    // A request with no route gets 404 with a plain-text body.
    TestResponse answer = handler ? handler(seen) : TestResponse{404, "not found", "text/plain"};
    if (answer.delay.count() > 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The delay ends early only when the server is being destroyed.
        wake_.wait_for(lock, answer.delay, [&] { return stopping_; });
    }
    if (answer.stall) {
        WaitStalled();
        answer.cutAfter = 0;  // a released stall closes without an answer body
    }
    res.status = answer.status;
    // A cutAfter at or beyond the body's length sends the whole body normally.
    if (answer.cutAfter >= answer.body.size()) {
        res.set_content(answer.body, answer.contentType);
        markEnd();
        return;
    }
    // The body is shared so that it outlives this call, since the provider runs later while the
    // response is written.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    std::size_t cut = answer.cutAfter;
    bool stallAfterCut = answer.stallAfterCut;
    // The full length is announced but only cut bytes are sent. For example, with a 100-byte body
    // and cutAfter 40, bytes 0 to 39 are written; the next call, at offset 40, returns false and
    // the connection drops.
    res.set_content_provider(
        body->size(), answer.contentType,
        [this, body, cut, stallAfterCut, markEnd](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < cut) {
                sink.write(body->data() + offset, cut - offset);
                return true;
            }
            markEnd();
            if (stallAfterCut) WaitStalled();
            return false;  // makes the server drop the connection mid-body
        });
}

}  // namespace testsupport
