// Submitting feedback over real HTTPS: the outcome the window shows, the
// error line it logs, and a submission that cannot end soon never holding up
// the window that closes.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>

#include "app/ErrorLogScan.h"
#include "app/FeedbackRequest.h"
#include "app/WorkerThread.h"
#include "common/Communicator.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "support/JsonForTest.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TestHttpsServer;
using testsupport::TestResponse;

namespace {

// The route every case answers on; Url builds the full address from it, so the route the server
// answers and the address submitted always agree.
const std::string kPath = "/ReceiveFeedbackServer";

// Each test gets its own HTTPS server and a temporary log folder; SetUp points the run log there,
// so CollectErrorLog reads only this test's lines.
class FeedbackSubmit : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SetLogDir(logDir_.Path().c_str())); }

    std::wstring Url() const { return Utf8ToWide(server_.Url(kPath)); }
    // The description mixes Chinese text, an em dash and ASCII, so the first test can check that
    // it survives the trip from wide text into the JSON body unchanged.
    std::string Body() const {
        FeedbackFields fields;
        fields.product = L"Vantreo";
        fields.version = L"1.2.0.7";
        fields.msgType = "bug";
        fields.desc = L"证书没有安装 — the certificate was not installed";
        return BuildFeedbackRequest(fields);
    }

    TestHttpsServer server_;
    testsupport::GatewayTempDir logDir_;
};

// Each row pairs a server answer with the outcome SubmitFeedback must return and the error line it
// must log. An HTTP 500 and a non-JSON body count as communication failures, while a well-formed
// reply of the wrong type or malformed JSON counts as Failed.
TEST_F(FeedbackSubmit, OutcomeAndLoggedReasonPerAnswer) {
    const struct {
        TestResponse answer;
        SubmitOutcome outcome;
        std::string logged;  // the error line's text after the tag; empty: none
    } cases[] = {
        {{200, "{\"type\":\"msgResp\"}"}, SubmitOutcome::Succeeded, ""},
        {{200, "{\"type\":\"error\",\"msg\":\"x\"}"}, SubmitOutcome::Failed,
         "FeedBackWnd::Submit : type: error, message: x"},
        {{200, "{\"type\":\"userStatResp\"}"}, SubmitOutcome::Failed,
         "FeedBackWnd::Submit : type: userStatResp, message: "},
        {{200, "{\"type\":\"msgResp\",,}"}, SubmitOutcome::Failed, "FeedBackWnd::Submit : undefined"},
        {{500, "{\"type\":\"msgResp\"}"}, SubmitOutcome::CommunicationFailed,
         "FeedBackWnd::Submit : communication failed"},
        {{200, "accepted"}, SubmitOutcome::CommunicationFailed, "FeedBackWnd::Submit : communication failed"},
    };
    for (const auto& c : cases) {
        // Removing the log before each case keeps one case's error line from satisfying the next
        // case's check.
        fs::remove(GetLogFilePath());
        server_.SetRoute("POST", kPath, c.answer);
        EXPECT_EQ(SubmitFeedback(Url(), Body()), c.outcome) << c.answer.body;
        const std::string errors = CollectErrorLog(GetLogFilePath());
        // An empty expected text means the log must hold no error line at all, not merely lack one
        // particular line.
        if (c.logged.empty())
            EXPECT_EQ(errors, "") << c.answer.body;
        else
            EXPECT_NE(errors.find("[Error] " + c.logged + "\n"), std::string::npos) << errors;
    }
    // Every case sends the same body, so the first recorded request stands for all of them.
    const auto requests = server_.Requests();
    ASSERT_FALSE(requests.empty());
    const Json::Value root = testsupport::ParseJsonForTest(requests[0].body);
    EXPECT_EQ(root["desc"].asString(), "证书没有安装 — the certificate was not installed");
    EXPECT_EQ(root["type"].asString(), "msgReq");
}

// The submission as the window runs it: on a worker that owns its data.
std::future<SubmitOutcome> StartSubmission(WorkerThread& worker, std::wstring url, std::string body) {
    // The promise is held by shared_ptr so the lambda copied into the worker keeps it alive; url
    // and body are moved in, so the worker owns them after this function returns.
    auto result = std::make_shared<std::promise<SubmitOutcome>>();
    std::future<SubmitOutcome> future = result->get_future();
    // The lambda never reads its WorkerSignal, so the submission runs to its own end whatever Stop
    // asks.
    EXPECT_TRUE(worker.Start([result, url = std::move(url), body = std::move(body)](const WorkerSignal&) {
        result->set_value(SubmitFeedback(url, body));
    }));
    return future;
}

// The server holds the request until ReleaseStalled. Stop must give up after 200 ms and return
// false rather than block, and the released answer then counts as CommunicationFailed.
TEST_F(FeedbackSubmit, StalledEndpointDoesNotHoldTheClose) {
    TestResponse stall;
    stall.stall = true;
    server_.SetRoute("POST", kPath, stall);
    WorkerThread worker;
    std::future<SubmitOutcome> outcome = StartSubmission(worker, Url(), Body());
    while (server_.Requests().empty()) std::this_thread::sleep_for(10ms);
    // The wait above ensures Stop is called while the transfer is really under way, not before it
    // has begun.
    EXPECT_FALSE(worker.Stop(200ms)) << "the close went on without the submission";
    server_.ReleaseStalled();
    EXPECT_EQ(outcome.get(), SubmitOutcome::CommunicationFailed);
}

// Holding g_transferLock plays another transfer in progress. Stop must still give up after 200 ms,
// and once the lock is released the submission left behind goes out and succeeds.
TEST_F(FeedbackSubmit, SubmissionQueuedBehindAnotherTransferDoesNotHoldTheClose) {
    server_.SetRoute("POST", kPath, {200, "{\"type\":\"msgResp\"}"});
    std::unique_lock<std::mutex> otherTransfer(g_transferLock);
    WorkerThread worker;
    std::future<SubmitOutcome> outcome = StartSubmission(worker, Url(), Body());
    EXPECT_FALSE(worker.Stop(200ms));
    otherTransfer.unlock();
    EXPECT_EQ(outcome.get(), SubmitOutcome::Succeeded) << "the left submission still goes out";
    // Exactly one request shows the left submission was sent once and not repeated.
    EXPECT_EQ(server_.Requests().size(), 1u);
}

}  // namespace
