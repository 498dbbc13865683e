#pragma once
// A small HTTPS server inside the test process, on 127.0.0.1 and a port the
// kernel picks, with the test CA's server certificate (scripts/testns trusts
// that CA, so clients verify it like any other server).
//
//   testsupport::TestHttpsServer server;              // starts listening
//   server.SetRoute("POST", "/api", {200, "{\"ok\":1}"});
//   std::string url = server.Url("/api");             // https://localhost:PORT/api
//   ... run the client ...
//   auto log = server.Requests();                     // what the server saw
//
// Every request is answered by the route for its method and exact path
// (without query), else by 404. Routes may be changed while the server runs.
// The destructor wakes stalled answers and stops the server.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib { class SSLServer; }

namespace testsupport {

// The folder of the test CA (env VANTREO_TEST_CA, set by scripts/testns):
// ca.crt, server.crt, server.key, and the sub-folders "untrusted" (a CA
// nothing trusts) and "wrongname" (trusted, but names only
// wrong-name.invalid). Empty when the variable is not set.
std::string TestCaDir();
// A site's certificate before a deployment: the test CA's server pair copied
// to <folder>/old.crt and old.key (0600), the folder made. False outside
// scripts/testns.
bool PlaceOldCertificate(const std::string& folder);

struct TestRequest {
    std::string method;
    std::string path;   // without query
    std::string query;  // raw, without "?"
    std::string body;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::chrono::steady_clock::time_point start;  // handler entered
    std::chrono::steady_clock::time_point end;    // answer handed over (whole or cut)
    std::string Header(const std::string& name) const;  // first match, any case
};

struct TestResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool stall = false;                  // never answer (until ReleaseStalled or stop)
    // Announce the whole body but send only this many bytes; then close the
    // connection, or with stallAfterCut keep it open and send nothing more.
    std::size_t cutAfter = static_cast<std::size_t>(-1);
    bool stallAfterCut = false;
};

class TestHttpsServer {
public:
    using Handler = std::function<TestResponse(const TestRequest&)>;

    // Serves with the test CA's server certificate; throws when VANTREO_TEST_CA
    // is unset or the server cannot start.
    TestHttpsServer();
    // Serves with the given PEM certificate (chain) and key files.
    TestHttpsServer(const std::string& certFile, const std::string& keyFile);
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    int Port() const { return port_; }
    // "https://HOST:PORT" + path; host "localhost" unless given.
    std::string Url(const std::string& path, const std::string& host = "localhost") const;

    void SetRoute(const std::string& method, const std::string& path, TestResponse response);
    void SetHandler(const std::string& method, const std::string& path, Handler handler);
    void ClearRoutes();

    // Requests seen so far, in the order their handlers were entered.
    std::vector<TestRequest> Requests() const;
    void ClearRequests();
    // Lets every stalled answer go on (a stall then ends as if it was a cut).
    void ReleaseStalled();

private:
    void Start(const std::string& certFile, const std::string& keyFile);
    bool WaitStalled();  // true when released or stopping
    void Handle(const void* req, void* res);

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    unsigned releaseGeneration_ = 0;
    std::map<std::pair<std::string, std::string>, Handler> routes_;
    std::vector<TestRequest> requests_;
};

}  // namespace testsupport
