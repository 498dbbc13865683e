// CCommunicator against a real HTTPS server in this process, verified through
// the system's trusted roots (the test CA is trusted inside scripts/testns).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/Communicator.h"
#include "common/ExceptionEx.h"
#include "common/Utf8Conv.h"
#include "support/FreePort.h"
#include "support/TestHttpsServer.h"

using testsupport::TestHttpsServer;
using testsupport::TestResponse;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::wstring W(const std::string& s) { return Utf8ToWide(s); }

// Posts and returns the reply, or "throw: <message>".
std::string PostTo(const std::string& url, const std::string& body = "{\"q\":1}") {
    CCommunicator comm(W(url));
    // The reply starts non-empty so that the check in the catch block can prove a failed Post
    // empties it instead of leaving the old text.
    std::string reply = "stale";
    try {
        comm.Post(reply, body);
        return reply;
    } catch (const std::exception& e) {
        EXPECT_TRUE(reply.empty()) << "a failed post must not leave a reply";
        // The prefix lets one string compare both outcomes. Every failing Post in these tests
        // expects kFailed, whatever the cause.
        return std::string("throw: ") + e.what();
    }
}

std::string ReadFile(const fs::path& p) {
    // Binary mode keeps every byte as written, so the downloaded file can be compared byte for
    // byte. A missing file reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class TempDir {
public:
    TempDir() {
        std::string t = (fs::temp_directory_path() / "vantreo-https-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the writable buffer from t.data() and creates a
        // new directory there, so each TempDir gets its own directory.
        path_ = mkdtemp(t.data());
    }
    // Everything a test wrote under the directory goes with it, so the entry counts in later tests
    // see only their own files.
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Download throws this exact text for every failure: the fixed prefix plus the target path. Tests
// can match it whatever went wrong.
std::string DownloadError(const fs::path& file) { return "CCommunicator::Download, file path: " + file.string(); }

std::string DownloadTo(const std::string& url, const fs::path& file) {
    try {
        // Download is static, so no CCommunicator object is made. Its exception text is returned
        // as is, without the "throw: " prefix that PostTo adds.
        CCommunicator::Download(W(url), W(file.string()));
        return "ok";
    } catch (const std::exception& e) {
        return e.what();
    }
}

const std::string kFailed = "throw: communication failed";

}  // namespace

// The reply is the body from its first '{' on: "junk\r\n{\"a\":{\"b\":2}}" gives
// "{\"a\":{\"b\":2}}" and "x{y" gives "{y". A 201 is accepted like a 200, and a body with no '{',
// empty included, fails.
TEST(HttpsPost, AnswerIsTakenFromItsFirstBraceAndSendsTheBody) {
    TestHttpsServer server;
    struct Case {
        TestResponse answer;
        std::string expected;
    } cases[] = {
        {{200, "{\"a\":1}"}, "{\"a\":1}"},
        {{200, "junk\r\n{\"a\":{\"b\":2}}"}, "{\"a\":{\"b\":2}}"},
        {{200, "{}"}, "{}"},
        {{201, "x{y"}, "{y"},
        {{200, "no object here"}, kFailed},
        {{200, ""}, kFailed},
    };
    for (const auto& c : cases) {
        // SetRoute replaces the answer for the same method and path, so one server serves the six
        // cases in turn.
        server.SetRoute("POST", "/api", c.answer);
        EXPECT_EQ(PostTo(server.Url("/api"), "{\"ask\":\"\xe4\xb8\xad\"}"), c.expected) << c.answer.body;
    }
    // One request is logged per case, failed ones included, so the log matches the case list in
    // length and order.
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "{\"ask\":\"\xe4\xb8\xad\"}");
    // The User-Agent is sent as this fixed string and is checked on the first request only.
    EXPECT_EQ(seen[0].Header("User-Agent"), "vantreo-0.1.0-windows08.x86_64");
}

// An error page or a broken transfer is a failure even when it holds a "{".
TEST(HttpsPost, ErrorStatusAndCutBodyFail) {
    TestHttpsServer server;
    server.SetRoute("POST", "/500", {500, "<html>{oops}</html>", "text/html"});
    // A 404 with a well-formed object still fails, so the status decides before any brace search.
    server.SetRoute("POST", "/404json", {404, "{\"error\":1}"});
    TestResponse cut{200, "{\"long\":\"" + std::string(5000, 'x') + "\"}"};
    // The body is 9 + 5000 + 2 = 5011 bytes long. Cutting it after 100 bytes ends it long before
    // its closing brace, so the post must fail as a broken transfer rather than return a part.
    cut.cutAfter = 100;
    server.SetRoute("POST", "/cut", cut);
    EXPECT_EQ(PostTo(server.Url("/500")), kFailed);
    EXPECT_EQ(PostTo(server.Url("/404json")), kFailed);
    EXPECT_EQ(PostTo(server.Url("/cut")), kFailed);
    // /missing has no route, yet the server still logs it, which makes four requests.
    EXPECT_EQ(PostTo(server.Url("/missing")), kFailed);
    EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(HttpsPost, RejectsServersThatFailVerificationAndNonHttpsUrls) {
    // An empty directory means the test runs where the test CA is not trusted.
    std::string ca = testsupport::TestCaDir();
    ASSERT_FALSE(ca.empty()) << "run inside scripts/testns";
    // Two servers present certificates the client must refuse. The third uses the default
    // certificate that verifies.
    TestHttpsServer untrusted(ca + "/untrusted/server.crt", ca + "/untrusted/server.key");
    TestHttpsServer wrongName(ca + "/wrongname/server.crt", ca + "/wrongname/server.key");
    TestHttpsServer good;
    for (auto* s : {&untrusted, &wrongName, &good}) s->SetRoute("POST", "/api", {200, "{\"ok\":1}"});

    EXPECT_EQ(PostTo(good.Url("/api")), "{\"ok\":1}");
    // Url's second argument sets the host written in the URL. The good certificate verifies for
    // localhost, the loopback address and gateway.test alike.
    EXPECT_EQ(PostTo(good.Url("/api", "127.0.0.1")), "{\"ok\":1}");
    EXPECT_EQ(PostTo(good.Url("/api", "gateway.test")), "{\"ok\":1}");
    EXPECT_EQ(PostTo(untrusted.Url("/api")), kFailed);
    EXPECT_EQ(PostTo(wrongName.Url("/api")), kFailed);
    EXPECT_EQ(PostTo("http://localhost:" + std::to_string(good.Port()) + "/api"), kFailed);
    EXPECT_EQ(PostTo("ftp://localhost/api"), kFailed);
    // FreePort gives a port with no listener here, so the connection itself is refused.
    EXPECT_EQ(PostTo("https://localhost:" + std::to_string(testsupport::FreePort()) + "/api"), kFailed);
    // The handshake fails before any request is made.
    EXPECT_TRUE(untrusted.Requests().empty());
    EXPECT_TRUE(wrongName.Requests().empty());
}

// A server that never answers: the post gives up after its time-out, and the
// lock is free again for the next transfer.
TEST(HttpsPost, ServerThatNeverAnswersFailsAndFreesTheLock) {
    TestHttpsServer server;
    TestResponse stall;
    // stall makes the server take the request and never answer. Only the post's own time-out ends
    // it, and the /ok post that follows shows the transfer lock was released.
    stall.stall = true;
    server.SetRoute("POST", "/stall", stall);
    server.SetRoute("POST", "/ok", {200, "{}"});
    EXPECT_EQ(PostTo(server.Url("/stall")), kFailed);
    EXPECT_EQ(PostTo(server.Url("/ok")), "{}");
}

// Transfers of different objects and threads never overlap on the wire.
TEST(HttpsPost, TransfersFromTwoThreadsAreSerialised) {
    TestHttpsServer server;
    TestResponse slow{200, "{\"slow\":1}"};
    // A 400 ms delay on each answer leaves the two threads time to overlap if nothing serialised
    // them.
    slow.delay = 400ms;
    server.SetRoute("POST", "/slow", slow);
    std::string replies[2];
    std::jthread a([&] { replies[0] = PostTo(server.Url("/slow")); });
    std::jthread b([&] { replies[1] = PostTo(server.Url("/slow")); });
    // The explicit joins make both replies ready before the checks read them.
    a.join();
    b.join();
    EXPECT_EQ(replies[0], "{\"slow\":1}");
    EXPECT_EQ(replies[1], "{\"slow\":1}");
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    // The second request may reach the server only after the first one's answer has ended.
    EXPECT_GE(seen[1].start, seen[0].end) << "the second transfer reached the server while the first was answering";
}

TEST(HttpsDownload, SavesTheWholeAnswer) {
    TestHttpsServer server;
    std::string content;
    // Since 7 and 256 share no factor, i * 7 % 256 cycles through all 256 byte values, zero
    // included, so any changed or dropped byte shows up.
    for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7 % 256);
    server.SetRoute("GET", "/pkg.zip", {200, content, "application/zip"});
    TempDir dir;
    fs::path file = dir.path() / "Vantreo_tmp.zip";
    EXPECT_EQ(DownloadTo(server.Url("/pkg.zip"), file), "ok");
    EXPECT_EQ(ReadFile(file), content);
    // Masking with perms::all ignores special bits. The saved file must be rw-r--r--.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // A single entry means no temporary file was left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Failures throw the file-path text and leave the target as it was: no error
// page, no partial file, no temporary file beside it.
TEST(HttpsDownload, FailuresLeaveTheTargetUntouched) {
    std::string ca = testsupport::TestCaDir();
    TestHttpsServer server;
    TestHttpsServer untrusted(ca + "/untrusted/server.crt", ca + "/untrusted/server.key");
    untrusted.SetRoute("GET", "/f", {200, "data"});
    server.SetRoute("GET", "/error", {404, "<html>not here</html>", "text/html"});
    TestResponse cut{200, std::string(100000, 'z'), "application/octet-stream"};
    // 3000 of the 100000 bytes are sent, so the partial body must never reach the target.
    cut.cutAfter = 3000;
    server.SetRoute("GET", "/cut", cut);

    TempDir dir;
    fs::path existing = dir.path() / "old.xml";
    // A target with known content checks that a failed download neither overwrites nor deletes it.
    std::ofstream(existing) << "previous";
    struct Case {
        std::string url;
        fs::path file;
    } cases[] = {
        {server.Url("/error"), dir.path() / "a.xml"},
        {server.Url("/cut"), dir.path() / "b.zip"},
        {server.Url("/cut"), existing},
        {untrusted.Url("/f"), dir.path() / "c.xml"},
        {"http://localhost:" + std::to_string(server.Port()) + "/f", dir.path() / "d.xml"},
        {server.Url("/error"), dir.path() / "no" / "such" / "folder.xml"},
    };
    // New targets must not exist after a failure. The pre-existing one is checked for its old text
    // after the loop.
    for (const auto& c : cases) {
        EXPECT_EQ(DownloadTo(c.url, c.file), DownloadError(c.file)) << c.url;
        if (c.file != existing) { EXPECT_FALSE(fs::exists(c.file)) << c.url; }
    }
    EXPECT_EQ(ReadFile(existing), "previous");
    // Only old.xml remains, so no case left a partial or temporary file in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A server that sends part of the file and then nothing: the download gives
// up instead of holding the transfer lock for ever.
TEST(HttpsDownload, StalledServerFailsAndFreesTheLock) {
    TestHttpsServer server;
    TestResponse stalled{200, std::string(50000, 'q'), "application/octet-stream"};
    stalled.cutAfter = 1000;
    // The server sends 1000 of the 50000 bytes and then holds the connection open silently, so
    // only a time-out can end the download.
    stalled.stallAfterCut = true;
    server.SetRoute("GET", "/stall", stalled);
    server.SetRoute("POST", "/ok", {200, "{}"});
    TempDir dir;
    fs::path file = dir.path() / "pkg.zip";
    EXPECT_EQ(DownloadTo(server.Url("/stall"), file), DownloadError(file));
    EXPECT_FALSE(fs::exists(file));
    // A post that succeeds after the failed download shows the download released the lock that
    // posts also take.
    EXPECT_EQ(PostTo(server.Url("/ok")), "{}");
}

// An answer far larger than any the gateway sends is cut off, not collected.
TEST(HttpsPost, OversizedAnswerFails) {
    TestHttpsServer server;
    // The /big body exceeds kMaxAnswerBytes by three bytes, counting both braces. The /fits body
    // is 100002 bytes and comes back whole.
    server.SetRoute("POST", "/big", {200, "{" + std::string(CCommunicator::kMaxAnswerBytes + 1, ' ') + "}"});
    server.SetRoute("POST", "/fits", {200, "{" + std::string(100000, ' ') + "}"});
    EXPECT_EQ(PostTo(server.Url("/big")), kFailed);
    EXPECT_EQ(PostTo(server.Url("/fits")).size(), 100002u);
}

// The download limits are settings; beyond either the download fails and
// leaves nothing behind.
TEST(HttpsDownload, TimeAndSizeLimitsApply) {
    TempDir root;
    fs::create_directories(root.path() / "etc/vantreo");
    // Download limits are read from etc/vantreo/Settings.xml under VANTREO_ROOT. Here they are one
    // second and 5000 bytes.
    std::ofstream(root.path() / "etc/vantreo/Settings.xml")
        << "<settings><downloadTimeLimitSeconds>1</downloadTimeLimitSeconds>"
           "<downloadSizeLimitBytes>5000</downloadSizeLimitBytes></settings>";
    const char* old = getenv("VANTREO_ROOT");
    // The old value is copied before setenv, because the pointer getenv returned may not stay
    // valid once the variable changes.
    const std::string saved = old ? old : "";
    setenv("VANTREO_ROOT", root.path().c_str(), 1);

    TestHttpsServer server;
    server.SetRoute("GET", "/small", {200, std::string(4000, 's'), "application/octet-stream"});
    // 4000 bytes fits under the 5000-byte limit; 6000 exceeds it.
    server.SetRoute("GET", "/large", {200, std::string(6000, 'l'), "application/octet-stream"});
    TestResponse slow{200, "late", "application/octet-stream"};
    // A 4 s delay outlasts the 1 s time limit.
    slow.delay = 4s;
    server.SetRoute("GET", "/slow", slow);
    TempDir dir;
    EXPECT_EQ(DownloadTo(server.Url("/small"), dir.path() / "small"), "ok");
    EXPECT_EQ(DownloadTo(server.Url("/large"), dir.path() / "large"), DownloadError(dir.path() / "large"));
    EXPECT_EQ(DownloadTo(server.Url("/slow"), dir.path() / "slow"), DownloadError(dir.path() / "slow"));
    EXPECT_FALSE(fs::exists(dir.path() / "large"));
    EXPECT_FALSE(fs::exists(dir.path() / "slow"));

    // The variable goes back to its earlier value, or is unset if it was unset, so later tests do
    // not read these settings.
    if (old) setenv("VANTREO_ROOT", saved.c_str(), 1);
    else unsetenv("VANTREO_ROOT");
}
