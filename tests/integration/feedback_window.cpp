// The feedback dialog on the offscreen platform against a real HTTPS
// feedback endpoint (named in the machine's Settings.xml): what it refuses,
// what it sends, how it reports the outcome, forum clicks, and closing while
// a submission cannot end.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "app/FeedBackWnd.h"
#include "common/RunLog.h"
#include "support/JsonForTest.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"
#include "uilib/SkinLanguage.h"
#include "uilib/UiTestSupport.h"

namespace fs = std::filesystem;
using namespace UiLib;
using testsupport::ParseJsonForTest;
using testsupport::TestHttpsServer;
using testsupport::TestResponse;
using uitest::PumpUntil;

namespace {

// SetUp writes server_.Url(kPath) into Settings.xml, so the dialog posts to this route on the test
// server.
const std::string kPath = "/ReceiveFeedbackServer";
constexpr int kLiveness = 30000;  // ms; far beyond any wait of the dialog, far below a transfer's time-out

// The localised strings the assertions compare against, read from the same language resources the
// dialog uses, so the checks hold in whichever language the locale selects.
struct Texts {
    std::wstring errDesc, adviceDesc, emailTip, emptyDesp, success, failed, communicateFailed, submitting,
        captionClose, forum;
};

// The keys are read in one call and unpacked by position; the key order must match the order of
// the Texts fields, or every comparison would use the wrong string.
Texts LoadTexts() {
    auto t = LoadLanguageTexts(GetLanguageResourceID(),
                               {L"PromptsErrDescDefault", L"PromptsAdviceDescDefault", L"EmailHelpTip",
                                L"PromptsEmptyDesp", L"PromptsSuccess", L"PromptsFailed", L"PromptsCommunicateFailed",
                                L"PromptsSubmitting", L"BtnSubmitCaptionClose", L"WebSiteFeedback"});
    return {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9]};
}

class FeedbackWindow : public ::testing::Test {
protected:
    // Order matters: locale and toolkit first, then VANTREO_ROOT and Settings.xml, which must
    // exist before any dialog opens so it reads this server's address; the log directory is set
    // before the log lines below are written.
    void SetUp() override {
        setenv("LC_ALL", "en_US.UTF-8", 1);
        uitest::StartToolkit();
        setenv("VANTREO_ROOT", root_.Path().c_str(), 1);
        fs::create_directories(root_.Path() + "/etc/vantreo");
        std::ofstream(root_.Path() + "/etc/vantreo/Settings.xml")
            << "<settings><feedbackUrl>" << server_.Url(kPath) << "</feedbackUrl></settings>";
        ASSERT_TRUE(SetLogDir((root_.Path() + "/RunLog").c_str()));
        // Seven error lines among others: the dialog attaches the last five.
        for (int n = 1; n <= 7; ++n) {
            LogInfo("step %d", n);
            // Each error line carries 220 x's, so a long line must reach the server whole; with
            // seven lines and five attached, failures 3 to 7 go and 1 and 2 do not.
            LogError("%s : failure %d with a long text %s", "CGuiWnd::Execute", n, std::string(220, 'x'));
        }
        // Loaded after LC_ALL is set; ChineseDialog reloads them after switching the locale.
        texts_ = LoadTexts();
    }
    // The window goes first, then any request still held by the server is let go; BROWSER and
    // VANTREO_ROOT are unset because setenv changes the whole process, not just this test.
    void TearDown() override {
        window_.reset();
        server_.ReleaseStalled();
        unsetenv("VANTREO_ROOT");
        unsetenv("BROWSER");
    }

    // Open returns once the description shows the problem placeholder, the settled state every
    // test starts from; a failed ASSERT here leaves Open early but lets the test run on.
    void Open() {
        window_ = std::make_unique<FeedBackWnd>(L"FeedBackWnd.xml", L"Vantreo");
        window_->Create(nullptr, L"FeedBackWnd");
        window_->CenterWindow();
        window_->ShowWindow();
        ASSERT_TRUE(PumpUntil([&] { return Text(L"edtDesc") == texts_.errDesc; }));
    }
    Control* Find(const wchar_t* name) const { return window_->FindControl(name); }
    // A missing control reads as "?", which no expected text equals, so a renamed control fails a
    // comparison instead of dereferencing null.
    std::wstring Text(const wchar_t* name) const { return Find(name) ? Find(name)->GetText() : L"?"; }
    void Click(const wchar_t* name) {
        // Clicks the control's own widget; the 30 ms pump lets the click's handlers run before the
        // next check.
        QWidget* widget = Find(name)->GetWidget();
        ASSERT_NE(widget, nullptr) << name;
        QTest::mouseClick(widget, Qt::LeftButton);
        uitest::Pump(30);
    }
    // Types as a keyboard would, line breaks with the Return key.
    void Type(const wchar_t* name, const QString& text) {
        Find(name)->SetFocus();
        uitest::Pump(30);
        QWidget* widget = Find(name)->GetWidget();
        // Each character is sent with Key_unknown and the character as its text, so any Unicode
        // character can be typed; only a newline becomes Return.
        for (const QChar c : text) {
            if (c == u'\n')
                QTest::keyClick(widget, Qt::Key_Return);
            else
                QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
        uitest::Pump(30);
    }
    // Polled rather than read once because the prompt changes only after the submission's answer
    // arrives through the event loop.
    bool WaitPrompt(const std::wstring& text) {
        return PumpUntil([&] { return Text(L"txtPrompts") == text; }, kLiveness);
    }
    void Answer(TestResponse response) { server_.SetRoute("POST", kPath, std::move(response)); }
    // Filters recorded requests by a quoted type name anywhere in the body, e.g. "msgReq" picks
    // out submissions and "userActionReq" forum reports.
    std::vector<testsupport::TestRequest> Requests(const std::string& type) const {
        std::vector<testsupport::TestRequest> out;
        for (const auto& r : server_.Requests())
            if (r.body.find("\"" + type + "\"") != std::string::npos) out.push_back(r);
        return out;
    }
    // A failed save fails the test and names the path it tried.
    void Screenshot(const char* name) {
        uitest::Pump(150);  // let the layout settle
        QDir().mkpath(VANTREO_SCREENSHOT_DIR);
        const QString path = QStringLiteral("%1/%2.png").arg(VANTREO_SCREENSHOT_DIR, name);
        EXPECT_TRUE(window_->GetNativeWindow()->grab().toImage().save(path)) << path.toStdString();
    }

    TestHttpsServer server_;
    testsupport::GatewayTempDir root_;
    Texts texts_;
    std::unique_ptr<FeedBackWnd> window_;
};

// In turn: the untouched problem placeholder is refused, the advice placeholder is refused,
// whitespace over several lines is refused, nothing reaches the server, and typed text survives a
// type change.
TEST_F(FeedbackWindow, PlaceholdersAndBlankDescriptionsAreRefused) {
    Open();
    EXPECT_EQ(Text(L"edtEmail"), texts_.emailTip);
    // Only the low 24 colour bits are compared, so the alpha byte of the stored colour does not
    // matter.
    EXPECT_EQ(Find(L"edtDesc")->GetTextColor() & 0xFFFFFF, 0x8C8C8Cu);
    EXPECT_TRUE(window_->FindControl<Option>(L"opError")->IsSelected());
    Screenshot("feedback-window-en-opened");

    Click(L"btnSubmit");  // the untouched problem placeholder
    EXPECT_EQ(Text(L"txtPrompts"), texts_.emptyDesp);
    EXPECT_EQ(Find(L"txtPrompts")->GetTextColor() & 0xFFFFFF, 0xFF0000u);

    Click(L"opAdvice");  // the placeholder follows the type
    EXPECT_EQ(Text(L"edtDesc"), texts_.adviceDesc);
    // The prompt is cleared between submits so each check sees a prompt set by that submit, not
    // one left from before.
    Find(L"txtPrompts")->SetText(L"");
    Click(L"btnSubmit");
    EXPECT_EQ(Text(L"txtPrompts"), texts_.emptyDesp);

    Find(L"txtPrompts")->SetText(L"");
    Type(L"edtDesc", "   \n   \n ");
    Click(L"btnSubmit");
    EXPECT_EQ(Text(L"txtPrompts"), texts_.emptyDesp);
    EXPECT_TRUE(server_.Requests().empty());

    // Text the user typed stays when the type changes.
    Find(L"edtDesc")->SetText(L"");
    Type(L"edtDesc", "My own words");
    Click(L"opError");
    EXPECT_EQ(Text(L"edtDesc"), L"My own words");
    EXPECT_EQ(Find(L"edtDesc")->GetTextColor() & 0xFFFFFF, 0u);
}

// The typed text has spaces around it and a trailing newline, and the sent desc must be trimmed;
// the email field still shows its placeholder, so contact must be empty.
TEST_F(FeedbackWindow, SubmitSendsTheFormAndTheLastErrorLines) {
    Answer({200, "{\"type\":\"msgResp\"}"});
    Open();
    Click(L"opAdvice");
    Type(L"edtDesc", QString::fromUtf8("  证书没有安装 — certificate missing \n"));
    Screenshot("feedback-window-en");
    Click(L"btnSubmit");
    ASSERT_TRUE(WaitPrompt(texts_.success));
    EXPECT_EQ(Text(L"btnSubmit"), texts_.captionClose);
    EXPECT_TRUE(Find(L"btClose")->IsEnabled());
    EXPECT_TRUE(Find(L"edtDesc")->IsEnabled());

    const auto sent = Requests("msgReq");
    ASSERT_EQ(sent.size(), 1u);
    const Json::Value root = ParseJsonForTest(sent[0].body);
    EXPECT_EQ(root["msgType"].asString(), "advice");
    EXPECT_EQ(root["desc"].asString(), "证书没有安装 — certificate missing");
    EXPECT_EQ(root["contact"].asString(), "") << "the contact placeholder is not sent";
    EXPECT_EQ(root["platform"].asString(), "windows");
    const std::string log = root["loginfo"].asString();
    std::size_t lines = 0, at = 0, last = 0;
    // The search starts one past the previous match, so failures 3 to 7 must appear in this order;
    // with seven logged and five attached, 7 - 5 + 1 = 3 is the first.
    for (int n = 3; n <= 7; ++n) {
        at = log.find("[Error] CGuiWnd::Execute : failure " + std::to_string(n) + " with a long text " +
                          std::string(220, 'x') + "\n",
                      last);
        ASSERT_NE(at, std::string::npos) << n << "\n" << log;
        last = at + 1;
        ++lines;
    }
    EXPECT_EQ(log.find("failure 2 "), std::string::npos);
    // Exactly five newlines means no other line, such as the step lines, went into loginfo.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5);

    Click(L"btnSubmit");  // now "Close"
    EXPECT_TRUE(PumpUntil([&] { return !window_->IsWindow(); }, kLiveness));
}

TEST_F(FeedbackWindow, FailedSubmissionsSayWhyAndCanBeRepeated) {
    Open();
    Type(L"edtDesc", "It fails");
    Type(L"edtEmail", "admin@example.test");
    // Each row is an answer and a pointer to the Texts member the prompt must then show, picked by
    // texts_.*c.prompt; the form must stay filled between tries.
    const struct {
        TestResponse answer;
        std::wstring Texts::*prompt;
    } cases[] = {
        {{200, "{\"type\":\"error\",\"msg\":\"x\"}"}, &Texts::failed},
        {{200, "{\"type\":\"msgResp\""}, &Texts::failed},
        {{502, "{\"type\":\"msgResp\"}"}, &Texts::communicateFailed},
        {{200, "{\"type\":\"msgResp\"}"}, &Texts::success},
    };
    for (const auto& c : cases) {
        Answer(c.answer);
        Click(L"btnSubmit");
        ASSERT_TRUE(WaitPrompt(texts_.*c.prompt)) << c.answer.body;
        EXPECT_EQ(Text(L"edtDesc"), L"It fails") << "the input stays for another try";
    }
    const auto sent = Requests("msgReq");
    // One request per case; the last one shows the typed email replaces the placeholder and the
    // default type stays "bug".
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(ParseJsonForTest(sent[3].body)["contact"].asString(), "admin@example.test");
    EXPECT_EQ(ParseJsonForTest(sent[3].body)["msgType"].asString(), "bug");
}

// While the server holds the request, both buttons are disabled and Escape is ignored, yet a close
// from outside still ends the window within kLiveness.
TEST_F(FeedbackWindow, StalledEndpointDoesNotHoldTheClose) {
    TestResponse stall;
    stall.stall = true;
    Answer(stall);
    Open();
    Type(L"edtDesc", "Stalls");
    Click(L"btnSubmit");
    ASSERT_TRUE(PumpUntil([&] { return !Requests("msgReq").empty(); }, kLiveness));
    EXPECT_FALSE(Find(L"btnSubmit")->IsEnabled());
    EXPECT_FALSE(Find(L"btClose")->IsEnabled());
    // rfind at position 0 is a prefix test: it matches the submitting text followed by one or more
    // dots.
    EXPECT_TRUE(PumpUntil([&] { return Text(L"txtPrompts").rfind(texts_.submitting + L".", 0) == 0; }, kLiveness))
        << "the submitting text is animated";
    Screenshot("feedback-window-en-submitting");
    // Escape does not close the dialog during a submission.
    QTest::keyClick(window_->GetNativeWindow(), Qt::Key_Escape);
    uitest::Pump(100);
    EXPECT_TRUE(window_->IsWindow());

    window_->Close();  // as the window manager's close button would
    EXPECT_TRUE(PumpUntil([&] { return !window_->IsWindow(); }, kLiveness));
}

TEST_F(FeedbackWindow, ForumClicksAreReportedAndNoneIsLostDuringAReport) {
    // A browser that only notes the address it was asked to open.
    const std::string browser = root_.Path() + "/browser";
    // The script appends its first argument to a file named opened, one per line, so the test can
    // read which address the dialog asked to open.
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << root_.Path() << "/opened\n";
    chmod(browser.c_str(), 0755);
    setenv("BROWSER", browser.c_str(), 1);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Other requests get 404; while only one forum report is recorded the handler waits on
    // released, so later clicks happen while that report is unanswered. released is captured by
    // copy so the handler's future stays valid.
    server_.SetHandler("POST", kPath, [&, released](const testsupport::TestRequest& r) -> TestResponse {
        if (r.body.find("\"userActionReq\"") == std::string::npos) return {404, ""};
        if (Requests("userActionReq").size() == 1) released.wait();
        return {200, "{\"type\":\"userActionResp\"}"};
    });
    Open();
    for (int i = 0; i < 3; ++i) Click(L"btnFeedbackForum");
    // Three clicks before any report are all pending, and the first report must carry actionCnt 3.
    EXPECT_EQ(window_->PendingForumClicks(), 3);
    ASSERT_TRUE(PumpUntil([&] { return Requests("userActionReq").size() == 1; }, kLiveness));
    // Two more clicks while the first report waits for its answer.
    Click(L"btnFeedbackForum");
    Click(L"btnFeedbackForum");
    // The two clicks made during the wait must arrive in a second report with actionCnt 2, neither
    // lost nor folded into the first.
    release.set_value();
    ASSERT_TRUE(PumpUntil([&] { return Requests("userActionReq").size() == 2; }, kLiveness));
    const auto sent = Requests("userActionReq");
    EXPECT_EQ(ParseJsonForTest(sent[0].body)["actionCnt"].asString(), "3");
    EXPECT_EQ(ParseJsonForTest(sent[0].body)["action"].asString(), "otherLink");
    EXPECT_EQ(ParseJsonForTest(sent[1].body)["actionCnt"].asString(), "2");
    // The pending count reaches zero once both reports are answered.
    EXPECT_TRUE(PumpUntil([&] { return window_->PendingForumClicks() == 0; }, kLiveness));
    EXPECT_TRUE(PumpUntil(
        [&] {
            // The browser script must have been asked to open the forum address taken from the
            // language texts.
            return testsupport::ReadFileForTest(root_.Path() + "/opened").find(WideToUtf8(texts_.forum) + "\n") !=
                   std::string::npos;
        },
        kLiveness));
}

// Switching LC_ALL after SetUp and reloading texts_ puts the dialog and the expectations on
// Chinese strings; the typed Chinese desc must arrive unchanged in the JSON.
TEST_F(FeedbackWindow, ChineseDialog) {
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    texts_ = LoadTexts();
    Open();
    EXPECT_EQ(Text(L"edtEmail"), texts_.emailTip);
    Click(L"btnSubmit");
    EXPECT_EQ(Text(L"txtPrompts"), texts_.emptyDesp);
    Screenshot("feedback-window-zh-refused");
    Answer({200, "{\"type\":\"msgResp\"}"});
    Type(L"edtDesc", QString::fromUtf8("部署后网站无法访问"));
    Click(L"btnSubmit");
    ASSERT_TRUE(WaitPrompt(texts_.success));
    Screenshot("feedback-window-zh-sent");
    EXPECT_EQ(ParseJsonForTest(Requests("msgReq").at(0).body)["desc"].asString(), "部署后网站无法访问");
}

}  // namespace
