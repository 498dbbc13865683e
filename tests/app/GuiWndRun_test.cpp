// The deployment run, its record and the undo, on the offscreen platform with
// the real skins and language tables and a configurator that only plays the
// steps; the real server and gateway are the end-to-end test's.
#include <gtest/gtest.h>

#include <QTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "app/GuiWnd.h"
#include "app/GuiWndServices.h"
#include "app/WorkerState.h"
#include "common/ExceptionEx.h"
#include "deploy/DeploymentRecord.h"
#include "support/TempRoot.h"
#include "uilib/UiTestSupport.h"
#include "support/KeltoTestAccess.h"

using namespace UiLib;
using uitest::PumpUntil;

namespace {

// Reads the whole file in binary so record bytes compare exactly; a missing file gives an empty
// string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Shared by the test and the configurators it hands out (the window destroys them).
struct Script {
    std::mutex mutex;
    std::condition_variable wake;
    bool release = true;          // BindCertToSite waits for this
    // The step GetTaskStep reports. The configurator's thread writes it and the window reads it.
    std::atomic<int> step{0};
    // How many configurators were made: one per run, and one per undo that finds a record.
    std::atomic<int> made{0};
    // How many times RestoreWeb was called, counted even when it throws.
    std::atomic<int> restores{0};
    std::wstring initFailure;     // Initialize throws this when set
    std::wstring bindFailure;
    std::wstring restoreFailure;  // RestoreWeb throws this when set
    // What RestoreWeb returns when it does not throw.
    UndoOutcome restoreOutcome = UndoOutcome::Undone;
    // The sites GetSitesInfo reports as detected on the server.
    SiteAddrList detected{L"site.test"};
    SiteAddrList bound;
    int boundType = 0;
    // When set, BindCertToSite settles on step 2 before waiting for release; the window shows that
    // step as the deferred answer.
    bool passDeferred = false;
    // Name look-ups of the configurators' plans: "nores" names do not resolve.
    std::map<std::wstring, int> asked;
    // Each configurator's settings gateway, and what Initialize was given.
    std::wstring settingsGateway = DEFAULT_GATEWAY_URL;
    // The gateway of each Initialize call, in call order, to check which settings a run used.
    std::vector<std::wstring> gateways;
};

class ScriptKelto : public KeltoBase {
public:
    // Replaces the configurator's name look-up. Each asked name is counted, and names that contain
    // "nores" resolve to nothing while all others resolve to 127.0.0.1.
    explicit ScriptKelto(std::shared_ptr<Script> s) : s_(std::move(s)) {
        StateOf(*this).domainPlan = DomainPlan([script = s_](const std::wstring& name) {
            std::lock_guard lock(script->mutex);
            ++script->asked[name];
            return name.find(L"nores") == std::wstring::npos ? std::vector<std::string>{"127.0.0.1"}
                                                             : std::vector<std::string>{};
        });
    }
    void Initialize(const std::wstring& gateway, int, int) override {
        {
            std::lock_guard lock(s_->mutex);
            s_->gateways.push_back(gateway);
        }
        // The gateway is recorded before the failure, so a failing Initialize still shows up in
        // gateways.
        if (!s_->initFailure.empty()) ThrowExText(s_->initFailure);
    }
    std::wstring GetWebServiceRoot() override { return L"/srv/nginx/"; }
    void GetSitesInfo(SiteAddrList& sites) override { sites = s_->detected; }
    // Plays a deployment: it records the sites and type, goes to step 1 and optionally step 2, and
    // blocks until release. It then either throws bindFailure or walks through steps 3 to 5.
    void BindCertToSite(const SiteAddrList& domains, int certType) override {
        {
            std::unique_lock lock(s_->mutex);
            s_->bound = domains;
            s_->boundType = certType;
        }
        s_->step = 1;
        if (s_->passDeferred) Settle(2);
        {
            std::unique_lock lock(s_->mutex);
            // Waits on the shared condition so a test can hold the run part-way. release starts
            // true, so most runs pass straight through.
            s_->wake.wait(lock, [&] { return s_->release; });
        }
        if (!s_->bindFailure.empty()) ThrowExText(s_->bindFailure);
        for (int step : {3, 4, 5}) Settle(step);
    }
    // A fixed expiry that the record check reads back later.
    SYSTEMTIME GetCertExpireTime() override {
        SYSTEMTIME t{};
        t.wYear = 2027;
        t.wMonth = 3;
        t.wDay = 9;
        return t;
    }
    void GetTaskStep(int& step) override { step = s_->step; }
    UndoOutcome RestoreWeb() override {
        // Counts the call before any failure, so an undo that throws still shows as one restore.
        ++s_->restores;
        if (!s_->restoreFailure.empty()) ThrowExText(s_->restoreFailure);
        return s_->restoreOutcome;
    }

private:
    // Long enough for the progress display to show the step.
    void Settle(int step) {
        s_->step = step;
        // Each step lasts 450 ms, so steps 3 to 5 after release take at least 1350 ms and the
        // progress display can show each one.
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
    }
    std::shared_ptr<Script> s_;
};

class DeploymentRun : public ::testing::Test {
protected:
    void SetUp() override {
        uitest::StartToolkit();
        // Workers() outlives each test; resetting stop and executing keeps one test's run from
        // leaking into the next.
        Workers().stop = false;
        Workers().executing = false;
        std::filesystem::create_directories(root_.path() + "Config");
        // Starts each test from the record kept in data/Config, copied into the temporary root.
        std::filesystem::copy_file(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Kestrane.xml", RecordPath());
    }
    void TearDown() override {
        // A window still open first lets its workers finish, then is closed through Close and
        // pumped until it is gone.
        if (window_ && window_->IsWindow()) {
            PumpUntil([&] { return !window_->WindowWorkersRunning(); }, 20000);
            window_->Close(1);
            PumpUntil([&] { return !window_->IsWindow(); });
        }
        window_.reset();
        Workers().executing = false;
    }
    std::string RecordPath() const { return root_.path() + "Config/Kestrane.xml"; }

    CGuiWnd& Open() {
        GuiWndServices s;
        auto script = script_;
        // Only type 3 is accepted; any other type throws from the factory. Each configurator gets
        // the script's gateway as it stands when the configurator is made.
        s.createKelto = [script](int type) -> std::unique_ptr<KeltoBase> {
            if (type != 3) ThrowEx(L"web server type %d is not supported", type);
            ++script->made;
            auto kelto = std::make_unique<ScriptKelto>(script);
            DeploymentSettings settings;
            settings.gatewayUrl = script->settingsGateway;
            kelto->UseSettings(settings);
            return kelto;
        };
        // With planCheck_ the window's default site check is used, which asks the configurator's
        // plan. Otherwise names containing "nores" are invalid without any look-up.
        if (planCheck_) {
            s.isValidSiteAddr = DefaultGuiWndServices().isValidSiteAddr;
        } else {
            s.isValidSiteAddr = [](KeltoBase&, const std::wstring& site) {
                return site.find(L"nores") == std::wstring::npos;
            };
        }
        const std::wstring path = std::filesystem::path(RecordPath()).wstring();
        s.recordPath = [path] { return path; };
        // The lambdas copy the shared pointers, so each holds its own reference to the counters
        // and flags it touches.
        auto running = serviceRuns_;
        auto restarts = restarts_;
        auto stops = stops_;
        auto restartFails = serviceRestartFails_;
        // Counts every restart. It throws while serviceRestartFails_ is set and otherwise reports
        // whether the service runs.
        s.restartRenewalService = [running, restarts, restartFails] {
            ++*restarts;
            if (*restartFails) ThrowEx(L"the renewal service is not stopped");
            return running->load();
        };
        s.stopRenewalService = [stops] { ++*stops; };
        auto opened = opened_;
        // Records the URLs instead of opening them, under the same mutex the test takes when
        // reading them.
        s.openUrl = [opened](const std::wstring& url) {
            std::lock_guard lock(opened->mutex);
            opened->urls.push_back(url);
            return true;
        };
        // Builds the window with the fixture's services, then creates and shows it, waits until it
        // is exposed and pumps a little before the test starts.
        window_ = std::make_unique<CGuiWnd>(L"KestraneGui.xml", false, std::move(s));
        window_->Create(nullptr, window_->Texts().title);
        window_->ShowWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_->GetNativeWindow()));
        uitest::Pump(30);
        return *window_;
    }
    Control* C(const wchar_t* name) { return window_->FindControl(name); }
    // A click as the user makes it: once the button shows as enabled.
    void Click(const wchar_t* name) {
        // Waits for the widget to be enabled, because the window turns the buttons back on only
        // after a run, then clicks it.
        QWidget* widget = C(name)->GetWidget();
        ASSERT_TRUE(PumpUntil([&] { return widget->isEnabled(); })) << "disabled";
        QTest::mouseClick(widget, Qt::LeftButton);
    }
    void SelectNginx() { window_->FindControl<Option>(L"opNginx")->Selected(true); }
    // Until the run that a click started has ended; the box is marked before
    // the click, and each run empties it first.
    void MarkBox() { window_->AppendResultText(false, L"(before the run)"); }
    // A run has ended when neither worker flag is set and the marker line is gone, which proves
    // this click's run emptied the box. Gives up after 20 s.
    bool WaitRunEnd() {
        return PumpUntil(
            [&] {
                return !Workers().executing && !Workers().executeRunning &&
                       Box().find(L"(before the run)") == std::wstring::npos;
            },
            20000);
    }
    std::wstring Box() { return C(L"txtResultData")->GetText(); }

    TempRoot root_;
    // The window checks names through the configurator's plan, as the
    // program does, rather than through the test's own rule.
    bool planCheck_ = false;
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::shared_ptr<std::atomic<bool>> serviceRuns_ = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> serviceRestartFails_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> restarts_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> stops_ = std::make_shared<std::atomic<int>>(0);
    struct Opened {
        std::mutex mutex;
        std::vector<std::wstring> urls;
    };
    std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
    std::unique_ptr<CGuiWnd> window_;
};

TEST_F(DeploymentRun, SuccessShowsTheBlocksWritesTheRecordAndUndoDeactivatesIt) {
    CGuiWnd& w = Open();
    SelectNginx();
    script_->detected = {L"site.test", L"www.site.test"};
    w.FindControl<Edit>(L"edSiteAddrs")->SetText(L"new.test, site.test");
    MarkBox();
    Click(L"btExe");
    ASSERT_TRUE(WaitRunEnd());
    const GuiWndTexts& t = w.Texts();
    // The whole box: the settings with both ports, the merged site list, the apply and configure
    // steps, then the result with success and auto update enabled.
    EXPECT_EQ(Box(), L"\n< " + t.settingInfo + L"\n\n" + t.httpPort + L"80 " + t.httpsPort + L"443\n\n< " +
                         t.siteList + L"\n\nnew.test, site.test, www.site.test\n\n< " + t.configCert + L"\n\n" +
                         t.applyCertIng + L"\n" + t.applyCertComplete + L"\n" + t.configCertIng + L"\n" +
                         t.configCertComplete + L"\n\n< " + t.result + L"\n\n" + t.succeed + L"\n" +
                         t.autoUpdateEnabled);
    EXPECT_EQ(script_->bound, (SiteAddrList{L"new.test", L"site.test", L"www.site.test"}));
    // A success restarts the renewal service once.
    EXPECT_EQ(*restarts_, 1);
    for (const wchar_t* b : {L"btOpen", L"btExe", L"btRestoreWeb", L"btExeCopy", L"edSiteAddrs", L"btDefault"})
        EXPECT_TRUE(C(b)->IsEnabled()) << b;
    // Reads 0 after the run, since the configurator is gone by then.
    EXPECT_EQ(w.ReadTaskStep(), 0);  // the configurator is gone

    DeploymentRecord r;
    ReadDeploymentRecord(std::filesystem::path(RecordPath()).wstring(), r);
    // The record holds server type 3, the bound sites and the expiry the script returned.
    EXPECT_EQ(r.webServerType, 3);
    EXPECT_EQ(r.sites, script_->bound);
    EXPECT_EQ(r.certExpireTime.wYear, 2027);
    EXPECT_EQ(r.certExpireTime.wMonth, 3);
    EXPECT_EQ(r.certExpireTime.wDay, 9);
    EXPECT_EQ(r.interval, 60);
    EXPECT_EQ(r.certType, 1);

    // Every deployed site over HTTPS, in order, while the buttons rest a moment.
    Click(L"btOpen");
    // Read right after the click: btExe is disabled while the sites open.
    EXPECT_FALSE(C(L"btExe")->IsEnabled());
    ASSERT_TRUE(PumpUntil([&] { std::lock_guard lock(opened_->mutex); return opened_->urls.size() == 3; }, 10000));
    // Each site opens as https on port 443, in the order the sites were bound.
    EXPECT_EQ(opened_->urls, (std::vector<std::wstring>{L"https://new.test:443/", L"https://site.test:443/",
                                                         L"https://www.site.test:443/"}));

    Click(L"btRestoreWeb");
    // The undo is done once the restore has run once and no worker is left.
    const bool undone = PumpUntil([&] { return script_->restores == 1 && !w.WindowWorkersRunning(); }, 10000);
    ASSERT_TRUE(undone) << script_->restores << " restores; box: " << testing::PrintToString(Box());
    EXPECT_TRUE(Box().ends_with(L"\n" + t.revokeConfigComplete));
    EXPECT_FALSE(C(L"btRestoreWeb")->IsEnabled());
    EXPECT_FALSE(C(L"btOpen")->IsEnabled());
    EXPECT_EQ(*stops_, 1);
    ReadDeploymentRecord(std::filesystem::path(RecordPath()).wstring(), r);
    // The undo keeps the record's sites but clears the expiry year to 0.
    EXPECT_EQ(r.certExpireTime.wYear, 0);  // nothing left for the service to renew
    EXPECT_EQ(r.sites, script_->bound);
}

// A run refused after a success (a configuration in force the server's test
// fails) keeps that success's record, and its undo stays on offer.
TEST_F(DeploymentRun, FailedRunAfterASuccessKeepsItsUndoOnOffer) {
    CGuiWnd& w = Open();
    SelectNginx();
    Click(L"btExe");
    ASSERT_TRUE(WaitRunEnd());
    ASSERT_TRUE(C(L"btRestoreWeb")->IsEnabled());
    // The record bytes left by the success, compared after the failed run.
    const std::string deployed = ReadText(RecordPath());

    // The bind throws after step 1, so the failed run must leave the record bytes untouched.
    script_->bindFailure = std::wstring(L"the web server's configuration in force already fails its own test, so ") +
                           L"nothing was changed and no certificate was requested: unknown directive";
    MarkBox();
    Click(L"btExe");
    ASSERT_TRUE(WaitRunEnd());
    EXPECT_TRUE(Box().ends_with(L"\n< " + w.Texts().result + L"\n\n" + w.Texts().failedReport + L"\n" +
                                script_->bindFailure))
        << Box();
    EXPECT_EQ(ReadText(RecordPath()), deployed);
    EXPECT_TRUE(C(L"btRestoreWeb")->IsEnabled());
    EXPECT_FALSE(C(L"btOpen")->IsEnabled());  // the sites shown are the failed run's

    Click(L"btRestoreWeb");
    ASSERT_TRUE(PumpUntil([&] { return script_->restores == 1 && !w.WindowWorkersRunning(); }, 10000));
    EXPECT_TRUE(Box().ends_with(L"\n" + w.Texts().revokeConfigComplete)) << Box();
}

// An undo needs only the server and its ports from the record; each way it
// can fail leaves a clear result and an empty prompt line.
TEST_F(DeploymentRun, UndoOutcomes) {
    // A record with only the server type and the ports: no sites, no certificate and no expiry.
    const std::string serverOnly =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n\t<webServer type=\"3\"/>\n"
        "\t<siteInfo siteHttpPort=\"80\" siteHttpsPort=\"8443\"/>\n</config>\n";
    // A record that names a certificate the renewal service keeps renewing.
    const std::string renewed =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n\t<webServer type=\"3\"/>\n"
        "\t<siteInfo siteHttpPort=\"80\" siteHttpsPort=\"443\"/>\n"
        "\t<certExpireTime year=\"2027\" month=\"3\" day=\"9\"/>\n</config>\n";
    struct Case {
        const char* what;
        const char* record;  // nullptr: no record file
        std::wstring initFailure, restoreFailure;
        int restores;
        std::vector<std::wstring GuiWndTexts::*> lastLines;
        bool buttonsBack;
        UndoOutcome outcome = UndoOutcome::Undone;
    };
    // Each case gives the record to write, the failures to script, the RestoreWeb calls expected,
    // the result lines after the marker, whether btRestoreWeb and btOpen come back enabled, and
    // what RestoreWeb returns. A failing Initialize stops before RestoreWeb, a missing record
    // makes no configurator at all, and a throwing RestoreWeb adds no line and leaves both buttons
    // off.
    const Case cases[] = {
        {"record without update, certType and certExpireTime", serverOnly.c_str(), L"", L"", 1,
         {&GuiWndTexts::revokeConfigComplete}, false},
        {"server stopped", serverOnly.c_str(), L"port is not listening.", L"", 0,
         {&GuiWndTexts::webServiceNotRunning, &GuiWndTexts::revokeConfigFailed}, true},
        {"record missing", nullptr, L"", L"", 0, {}, true},
        {"no backup to restore", serverOnly.c_str(), L"", L"no backup", 1, {}, false},
        // The server runs on what it ran on: its certificate stays renewed.
        {"nothing to undo", renewed.c_str(), L"", L"", 1, {&GuiWndTexts::revokeNothingToUndo}, false,
         UndoOutcome::NothingToUndo},
    };
    CGuiWnd& w = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.record) {
            std::ofstream(RecordPath(), std::ios::binary | std::ios::trunc) << c.record;
        } else {
            std::filesystem::remove(RecordPath());
        }
        script_->initFailure = c.initFailure;
        script_->restoreFailure = c.restoreFailure;
        script_->restoreOutcome = c.outcome;
        script_->restores = 0;
        const std::string recordBefore = c.record ? ReadText(RecordPath()) : "";
        // The count of configurators before this undo; a record that is present means exactly one
        // more.
        const int made = script_->made;
        w.AppendResultText(false, L"(before the undo)");
        // Gives the prompt line a text, so the test can see the undo empty it.
        C(L"lbPromptInfo")->SetText(L"(a prompt)");
        // Enables both buttons by hand, as a success leaves them, so every case starts alike.
        C(L"btOpen")->SetEnabled(true);
        C(L"btRestoreWeb")->SetEnabled(true);
        Click(L"btRestoreWeb");
        ASSERT_TRUE(PumpUntil([&] { return !w.WindowWorkersRunning(); }, 10000));
        uitest::Pump(50);
        EXPECT_EQ(script_->restores, c.restores);
        EXPECT_EQ(script_->made - made, c.record ? 1 : 0);
        std::wstring want = L"(before the undo)";
        // Member pointers pick each expected line from the window's own texts.
        for (auto line : c.lastLines) want += L"\n" + w.Texts().*line;
        EXPECT_EQ(Box(), want);
        if (c.record) {
            EXPECT_EQ(C(L"lbPromptInfo")->GetText(), L"");
        }
        EXPECT_EQ(C(L"btRestoreWeb")->IsEnabled(), c.buttonsBack);
        EXPECT_EQ(C(L"btOpen")->IsEnabled(), c.buttonsBack);
        // NothingToUndo must leave the record byte for byte.
        if (c.outcome == UndoOutcome::NothingToUndo) EXPECT_EQ(ReadText(RecordPath()), recordBefore);
    }
    EXPECT_EQ(*stops_, 1) << "only the undo that restored stops the renewal service";
}

TEST_F(DeploymentRun, DoubleClickAndChangedOptionDoNotChangeTheRun) {
    CGuiWnd& w = Open();
    SelectNginx();
    // Holds BindCertToSite at its wait and makes it show step 2 first.
    script_->release = false;
    script_->passDeferred = true;
    MarkBox();
    Click(L"btExe");
    // A second click on the now disabled button, and then a direct OnExe, must both be ignored, so
    // made stays 1.
    QTest::mouseClick(C(L"btExe")->GetWidget(), Qt::LeftButton);
    w.OnExe();  // even a click that reaches the window before the buttons are off
    ASSERT_TRUE(PumpUntil([&] { return script_->step == 2 && Box().find(w.Texts().applyCertDefer) != std::wstring::npos; }));
    // Changing the option mid-run must not change the server type in the record, which stays 3.
    w.FindControl<Option>(L"opIIS")->Selected(true);
    {
        std::lock_guard lock(script_->mutex);
        // Sets release under the script's mutex before waking, so the waiting predicate sees it as
        // true.
        script_->release = true;
    }
    script_->wake.notify_all();
    ASSERT_TRUE(WaitRunEnd());
    EXPECT_EQ(script_->made, 1);
    const GuiWndTexts& t = w.Texts();
    // The deferral stays shown once the certificate came.
    EXPECT_NE(Box().find(t.applyCertIng + L"\n" + t.applyCertDefer + L"\n" + t.applyCertComplete), std::wstring::npos);
    DeploymentRecord r;
    ReadDeploymentRecord(std::filesystem::path(RecordPath()).wstring(), r);
    EXPECT_EQ(r.webServerType, 3);
}

// A service that does not run after its restart, or whose restart failed on
// the way, is reported as such after a deployment that stands: its undo is
// offered.
TEST_F(DeploymentRun, ServiceThatDoesNotRunIsNotReportedStarted) {
    CGuiWnd& w = Open();
    SelectNginx();
    *serviceRuns_ = false;
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the restart failed" : "the service does not run");
        *serviceRestartFails_ = fails;
        MarkBox();
        Click(L"btExe");
        ASSERT_TRUE(WaitRunEnd());
        EXPECT_TRUE(Box().find(w.Texts().succeed) != std::wstring::npos) << testing::PrintToString(Box());
        EXPECT_EQ(Box().find(w.Texts().autoUpdateEnabled), std::wstring::npos);
        // The run ends on the line asking to deploy again before the certificate expires, in place
        // of the auto update line.
        EXPECT_TRUE(Box().ends_with(L"deploy again before the certificate expires."));
        EXPECT_TRUE(C(L"btRestoreWeb")->IsEnabled());
    }
}

TEST_F(DeploymentRun, FailuresGiveTheirLinesAndLeaveTheRecord) {
    const std::string before = ReadText(RecordPath());
    struct Case {
        const char* what;
        bool select;
        std::wstring typed, initFailure, bindFailure;
        SiteAddrList detected;
        std::wstring GuiWndTexts::*line;
        int tab;
        std::wstring cause = L"";  // shown below the line: a text without a line of its own
    };
    // Each case gives the option to select, the typed names, the scripted failures, the detected
    // sites, the expected result line, the tab left shown and any cause text. Both name failures
    // (a name that does not resolve, only localhost) leave tab 1 shown; the others stay on tab 0.
    const Case cases[] = {
        {"no option", false, L"", L"", L"", {L"site.test"}, &GuiWndTexts::failedReport, 0},
        {"nothing listens", true, L"", L"port is not listening.", L"", {L"site.test"},
         &GuiWndTexts::webServiceNotRunning, 0},
        {"typed name does not resolve", true, L"a.nores", L"", L"", {L"site.test"}, &GuiWndTexts::failedReport, 1},
        {"only localhost", true, L"localhost", L"", L"", {}, &GuiWndTexts::noValidDomain, 1},
        {"gateway", true, L"", L"", L"communication failed", {L"site.test"}, &GuiWndTexts::commFailed, 0},
        {"other text", true, L"", L"", L"the web server refuses", {L"site.test"}, &GuiWndTexts::failedReport, 0,
         L"\nthe web server refuses"},
    };
    CGuiWnd& w = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        w.FindControl<Option>(L"opNginx")->Selected(c.select);
        // With no option selected, every server option is cleared so the run has no server at all.
        if (!c.select)
            for (const wchar_t* o : {L"opIIS", L"opApache", L"opTomcat"}) w.FindControl<Option>(o)->Selected(false);
        w.FindControl<Edit>(L"edSiteAddrs")->SetText(c.typed);
        script_->initFailure = c.initFailure;
        script_->bindFailure = c.bindFailure;
        script_->detected = c.detected;
        // Each case starts on tab 0, so the tab shown afterwards is the one this run switched to.
        w.SwitchTab(0);
        MarkBox();
        Click(L"btExe");
        ASSERT_TRUE(WaitRunEnd());
        EXPECT_TRUE(Box().ends_with(L"\n< " + w.Texts().result + L"\n\n" + w.Texts().*c.line + c.cause)) << Box();
        EXPECT_EQ(w.CurrentTab(), c.tab);
        EXPECT_FALSE(C(L"btOpen")->IsEnabled());
        EXPECT_TRUE(C(L"btExe")->IsEnabled());
        // No failing run changes the record.
        EXPECT_EQ(ReadText(RecordPath()), before);
    }
    // No failing run restarts the renewal service.
    EXPECT_EQ(*restarts_, 0);
}

// The typed names are checked, merged with the detected ones and deployed
// with one look-up each: the window asks the run's configurator.
TEST_F(DeploymentRun, EveryNameIsLookedUpOnceInARun) {
    planCheck_ = true;
    Open();
    SelectNginx();
    // Typed Site.test and detected site.test count as one name, looked up once as site.test, and
    // the typed spelling is the one deployed. x.nores is looked up once and then dropped because
    // it does not resolve.
    script_->detected = {L"site.test", L"x.nores"};
    window_->FindControl<Edit>(L"edSiteAddrs")->SetText(L"new.test, Site.test");
    MarkBox();
    Click(L"btExe");
    ASSERT_TRUE(WaitRunEnd());
    EXPECT_EQ(script_->bound, (SiteAddrList{L"Site.test", L"new.test"}));
    std::lock_guard lock(script_->mutex);
    EXPECT_EQ(script_->asked, (std::map<std::wstring, int>{{L"new.test", 1}, {L"site.test", 1}, {L"x.nores", 1}}));
}

// A run goes to the gateway of the settings its configurator was made with,
// not the one the window read when it opened.
TEST_F(DeploymentRun, EachRunUsesTheGatewayOfItsOwnSettings) {
    Open();
    SelectNginx();
    // The settings gateway changes between runs. Each run's configurator takes the gateway when it
    // is made, so Initialize sees first.test and then second.test.
    for (const wchar_t* gateway : {L"https://first.test:9443/", L"https://second.test:9443/"}) {
        script_->settingsGateway = gateway;
        MarkBox();
        Click(L"btExe");
        ASSERT_TRUE(WaitRunEnd());
    }
    std::lock_guard lock(script_->mutex);
    EXPECT_EQ(script_->gateways,
              (std::vector<std::wstring>{L"https://first.test:9443/", L"https://second.test:9443/"}));
}

TEST_F(DeploymentRun, InvalidTypedDomainIsNamedOnTheSettingsPanel) {
    CGuiWnd& w = Open();
    SelectNginx();
    // Names are split at commas with or without a space. Both names that do not resolve are listed
    // on the panel, joined by ", ", and the settings tab 1 is shown.
    w.FindControl<Edit>(L"edSiteAddrs")->SetText(L"ok.test, bad.nores,x.nores");
    MarkBox();
    Click(L"btExe");
    ASSERT_TRUE(WaitRunEnd());
    EXPECT_EQ(C(L"lbInvalidSiteAddr")->GetText(), w.Texts().invalidDomain + L": bad.nores, x.nores");
    EXPECT_EQ(w.CurrentTab(), 1);
}

}  // namespace
