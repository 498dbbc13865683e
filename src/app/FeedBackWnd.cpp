/*
 * Builds the dialog from the named layout and keeps placeholder texts in the two edit fields until
 * the user types. On submit it gathers the fields, the program's name and version and the log scan
 * into one request body. Three WorkerThread members run beside the message loop: the log scan
 * started when the window opens, the forum click reporter and the submitter; a detached thread
 * opens the browser. Workers reach the dialog only through shared objects, and StopWorkers unlinks
 * the dialog before waiting for them.
 */
#include "app/FeedBackWnd.h"

#include <thread>
#include <vector>

#include "app/ErrorLogScan.h"
#include "app/NoBrowserText.h"
#include "app/RunningProgram.h"
#include "common/RunLog.h"
#include "common/Settings.h"
#include "common/Utf8Conv.h"
#include "platform/OpenUrl.h"
#include "uilib/KitColor.h"
#include "uilib/SkinLanguage.h"

using namespace UiLib;

namespace {

constexpr std::uint32_t kPromptGreen = 0xFF279E36;
constexpr std::uint32_t kPromptRed = 0xFFFF0000;
constexpr std::uint32_t kSubmitOnBack = 0xFF00C01D;
constexpr std::uint32_t kSubmitOnFocusedText = 0xFFFFFFFF;
constexpr std::uint32_t kSubmitOffBack = 0xFFF8F8F8;
constexpr std::uint32_t kSubmitOffFocusedText = 0;
constexpr int kDescLimit = 3000;
constexpr int kEmailLimit = 100;
// The click reporter gets a shorter wait than the other workers' kCloseWait of 1000 ms.
constexpr std::chrono::milliseconds kActionReportCloseWait{200};

// The submitting animation's phase, shared by every dialog of the process.
std::atomic<int> g_submitPhase{0};

// A colour the kit cannot parse becomes 0.
std::uint32_t KitColor(const wchar_t* text) { return ParseKitColor(text).value_or(0); }

}  // namespace

FeedBackWnd::FeedBackWnd(std::wstring layoutName, std::wstring title)
    : m_layoutName(std::move(layoutName)),
      m_title(std::move(title)),
      m_url(Settings::FeedbackUrl()),
      m_placeholderColor(KitColor(L"#8C8C8C")),
      m_textColor(KitColor(L"#0")) {
    // Texts load before the window exists, so a failed language table throws out of the
    // constructor and no dialog is built.
    GetSkinLan();
}

FeedBackWnd::~FeedBackWnd() { StopWorkers(); }

void FeedBackWnd::GetSkinLan() {
    static const std::vector<std::wstring_view> keys = {
        L"WebSiteFeedback", L"PromptsErrDescDefault", L"PromptsAdviceDescDefault", L"EmailHelpTip",
        L"PromptsEmailNull", L"PromptsEmailErr", L"PromptsSuccess", L"PromptsFailed", L"PromptsEmptyDesp",
        L"PromptsCommunicateFailed", L"ForumHelpTip", L"PromptsSubmitting", L"BtnSubmitCaptionClose"};
    std::vector<std::wstring> texts;
    try {
        texts = LoadLanguageTexts(GetLanguageResourceID(), keys);
    } catch (const std::exception& e) {
        LogError("FeedbackWnd::GetSkinLan, %s", e.what());
        throw;
    }
    // The keys and the field pointers below must stay in the same order. Resizing pads a short
    // result with empty strings so every field gets one, and drops extras.
    texts.resize(keys.size());
    LanguageTexts& t = m_texts;
    std::wstring* fields[] = {&t.webSiteFeedback, &t.errDescDefault, &t.adviceDescDefault, &t.emailHelpTip,
                              &t.emailNull,       &t.emailErr,       &t.success,           &t.failed,
                              &t.emptyDesp,       &t.communicateFailed, &t.forumHelpTip,   &t.submitting,
                              &t.submitCaptionClose};
    for (std::size_t i = 0; i < keys.size(); ++i) *fields[i] = std::move(texts[i]);
}

bool FeedBackWnd::FindControls() {
    m_lblTitle = FindControl<Label>(L"title");
    m_btClose = FindControl<Button>(L"btClose");
    m_txtType = FindControl<Text>(L"txtType");
    m_opError = FindControl<Option>(L"opError");
    m_opAdvice = FindControl<Option>(L"opAdvice");
    m_edtDesc = FindControl<RichEdit>(L"edtDesc");
    m_txtEmail = FindControl<Text>(L"txtEmail");
    m_edtEmail = FindControl<Edit>(L"edtEmail");
    m_txtPrompts = FindControl<Text>(L"txtPrompts");
    m_btnSubmit = FindControl<Button>(L"btnSubmit");
    m_btnFeedbackForum = FindControl<Button>(L"btnFeedbackForum");
    // All eleven controls must be found. Any missing one leaves m_ready false, which makes Notify,
    // the timer and the outcome message do nothing.
    return m_lblTitle && m_btClose && m_txtType && m_opError && m_opAdvice && m_edtDesc && m_txtEmail &&
           m_edtEmail && m_txtPrompts && m_btnSubmit && m_btnFeedbackForum;
}

int FeedBackWnd::GetResourceID() const { return GetSkinResourceID(); }

void FeedBackWnd::OnFinalMessage() { WindowImplBase::OnFinalMessage(); }

void FeedBackWnd::InitWindow() {
    m_ready = FindControls();
    if (!m_ready) {
        LogError("FeedBackWnd::InitWindow, %s", "the layout lacks a control of the dialog");
        Close(IDCANCEL);
        return;
    }
    m_lblTitle->SetText(m_title);

    m_opError->SetGroup(L"GroupFeedbackType");
    m_opAdvice->SetGroup(L"GroupFeedbackType");
    // The error option starts selected, matching the error placeholder set in the description
    // below.
    m_opError->Selected(true);
    m_txtType->SetFocus();

    // The layout's caption is kept so OnSubmitDone can restore it after a submission.
    m_submitCaption = m_btnSubmit->GetText();

    m_edtDesc->SetText(m_texts.errDescDefault);
    m_edtDesc->SetTextColor(m_placeholderColor);
    m_edtDesc->SetLimitText(kDescLimit);

    m_edtEmail->SetText(m_texts.emailHelpTip);
    m_edtEmail->SetTextColor(m_placeholderColor);
    m_edtEmail->SetMaxChar(kEmailLimit);

    m_btnFeedbackForum->SetToolTip(m_texts.forumHelpTip);

    m_logPath = GetLogFilePath();
    // The worker holds its own shared_ptr to the scan state, so the result has somewhere to go
    // even if the dialog is gone first. Finished is set after the result, under the same lock.
    m_logScanThread.Start([scan = m_logScan, path = m_logPath](const WorkerSignal&) {
        std::string lines = CollectErrorLog(path);
        std::lock_guard<std::mutex> lock(scan->mutex);
        scan->result = std::move(lines);
        scan->finished = true;
    });
    // WaitForStop returns true once the worker is told to stop. Until then the forum count is
    // reported every 5 seconds, on this worker rather than the UI thread.
    m_actionReportThread.Start([actions = m_actions, send = UsageStatSender(m_url)](const WorkerSignal& signal) {
        while (!signal.WaitForStop(kActionReportPeriod)) actions->Report(kForumAction, send);
    });
}

FeedbackPlaceholders FeedBackWnd::Placeholders() const {
    return {m_texts.errDescDefault, m_texts.adviceDescDefault, m_texts.emailHelpTip};
}

LRESULT FeedBackWnd::OnChar(UINT, WPARAM wParam, LPARAM, bool& handled) {
    // Only the Tab character is marked handled, so it never reaches the focused edit.
    if (wParam == VK_TAB) handled = true;
    return 0;
}

void FeedBackWnd::Notify(Notification& msg) {
    if (!m_ready || msg.sender == nullptr) return;
    const std::wstring& name = msg.sender->GetName();
    if (msg.type == kNotifyClick) {
        if (name == L"btClose") {
            Close(IDCANCEL);
        } else if (name == L"btnSubmit") {
            // After a success the button shows the close caption, so a second click closes with
            // IDOK instead of sending again.
            if (m_btnSubmit->GetText() == m_texts.submitCaptionClose)
                Close(IDOK);
            else
                OnSubmit();
        } else if (name == L"opError") {
            SwitchFeedbackType(0);
        } else if (name == L"opAdvice") {
            SwitchFeedbackType(1);
        } else if (name == L"btnFeedbackForum") {
            OpenForum();
        }
    } else if (msg.type == kNotifySetFocus) {
        if (name == L"edtDesc") {
            // Entering a field clears its placeholder and switches to the normal colour. On
            // leaving, an empty description gets the placeholder of the selected type back, and an
            // empty contact gets the e-mail hint back.
            if (IsDescriptionPlaceholder(m_edtDesc->GetText(), Placeholders())) m_edtDesc->SetText(L"");
            m_edtDesc->SetTextColor(m_textColor);
        } else if (name == L"edtEmail") {
            if (ContactToSend(m_edtEmail->GetText(), Placeholders()).empty()) m_edtEmail->SetText(L"");
            m_edtEmail->SetTextColor(m_textColor);
        }
    } else if (msg.type == kNotifyKillFocus) {
        if (name == L"edtDesc") {
            SwitchFeedbackType(m_opError->IsSelected() ? 0 : 1);
        } else if (name == L"edtEmail") {
            if (ContactToSend(m_edtEmail->GetText(), Placeholders()).empty()) {
                m_edtEmail->SetText(m_texts.emailHelpTip);
                m_edtEmail->SetTextColor(m_placeholderColor);
            }
        }
    }
}

void FeedBackWnd::SwitchFeedbackType(int type) {
    // Typed text stays and only gets the normal colour. Otherwise the placeholder for type 0
    // (error) or 1 (advice) replaces it, so switching type swaps one placeholder for the other.
    if (!DescriptionToSend(m_edtDesc->GetText(), Placeholders()).empty()) {
        m_edtDesc->SetTextColor(m_textColor);
        return;
    }
    m_edtDesc->SetTextColor(m_placeholderColor);
    m_edtDesc->SetText(type == 0 ? m_texts.errDescDefault : m_texts.adviceDescDefault);
}

void FeedBackWnd::OpenForum() {
    // The click is counted before the browser is tried and is sent later by the report worker.
    m_actions->Add(kForumAction);
    {
        std::lock_guard<std::mutex> lock(m_submitLink->mutex);
        m_submitLink->window = this;
    }
    // The opener may take seconds to tell whether a browser came up; a page
    // no browser opened shows its address for the user to open by hand.
    std::thread([link = m_submitLink, url = m_texts.webSiteFeedback, chinese = UseChinese()] {
        std::string why;
        if (platform::OpenUrlInBrowser(WideToUtf8(url), &why)) return;
        LogError("FeedBackWnd, no web browser opened %s: %s", WideToUtf8(url), why);
        std::lock_guard<std::mutex> lock(link->mutex);
        if (link->window) link->window->ShowPromptError(NoBrowserText(chinese, url));
    }).detach();
}

std::string FeedBackWnd::TakeScanResult() {
    std::lock_guard<std::mutex> lock(m_logScan->mutex);
    return m_logScan->result;
}

void FeedBackWnd::OnSubmit() {
    // "null" is sent when neither option is selected.
    const std::string msgType = m_opError->IsSelected() ? "bug" : m_opAdvice->IsSelected() ? "advice" : "null";
    FeedbackFields fields;
    fields.desc = DescriptionToSend(m_edtDesc->GetText(), Placeholders());
    if (fields.desc.empty()) {
        ShowPromptError(m_texts.emptyDesp);
        m_edtDesc->SetFocus();
        return;
    }
    fields.contact = ContactToSend(m_edtEmail->GetText(), Placeholders());
    RunningProgramInfo program = ReadRunningProgramInfo();
    fields.product = std::move(program.productName);
    fields.version = std::move(program.version);
    // Waits on the UI thread up to 10 × 100 ms = 1 s for the log scan. If it has not finished,
    // logInfo stays empty and the request goes without log lines.
    for (int i = 0; i < kScanWaitSteps && !m_logScan->finished; ++i) std::this_thread::sleep_for(kScanWaitStep);
    if (m_logScan->finished) fields.logInfo = TakeScanResult();
    fields.msgType = msgType;
    m_requestBody = BuildFeedbackRequest(fields);

    m_txtPrompts->SetTextColor(kPromptGreen);
    ShowSubmitting();
    {
        std::lock_guard<std::mutex> lock(m_submitLink->mutex);
        m_submitLink->window = this;
    }
    // The worker copies the address and the body. It reports as kSubmitDoneMessage with the
    // SubmitOutcome in wParam, which MessageHandler passes to OnSubmitDone.
    const bool started = m_submitThread.Start([link = m_submitLink, url = m_url, body = m_requestBody](
                                                  const WorkerSignal&) {
        const SubmitOutcome outcome = SubmitFeedback(url, body);
        std::lock_guard<std::mutex> lock(link->mutex);
        if (link->window) link->window->PostMessage(kSubmitDoneMessage, static_cast<WPARAM>(outcome));
    });
    // When the worker could not start, the submitting state set above is undone and the failure
    // text shown.
    if (!started) {
        KillTimer(kSubmitTimerId);
        m_btClose->SetEnabled(true);
        EnableControls(true);
        ShowPromptError(m_texts.failed);
    }
}

void FeedBackWnd::ShowSubmitting() {
    m_btClose->SetEnabled(false);
    m_txtPrompts->SetText(m_texts.submitting);
    EnableControls(false);
    m_txtType->SetFocus();
    // Every 500 ms the timer drives OnSubmitTimer, which adds a dot to the submitting text.
    SetTimer(kSubmitTimerId, 500);
}

void FeedBackWnd::OnSubmitDone(SubmitOutcome outcome) {
    m_btClose->SetEnabled(true);
    KillTimer(kSubmitTimerId);
    EnableControls(true);
    // The original caption comes back first, so only a success leaves the close caption.
    m_btnSubmit->SetText(m_submitCaption);
    switch (outcome) {
    case SubmitOutcome::Succeeded:
        m_btnSubmit->SetText(m_texts.submitCaptionClose);
        m_txtPrompts->SetText(m_texts.success);
        break;
    case SubmitOutcome::CommunicationFailed:
        ShowPromptError(m_texts.communicateFailed);
        break;
    case SubmitOutcome::Failed:
        ShowPromptError(m_texts.failed);
        break;
    }
}

void FeedBackWnd::EnableControls(bool on) {
    m_btnSubmit->SetBkColor(on ? kSubmitOnBack : kSubmitOffBack);
    m_btnSubmit->SetFocusedTextColor(on ? kSubmitOnFocusedText : kSubmitOffFocusedText);
    m_btnSubmit->SetEnabled(on);
    m_edtEmail->SetEnabled(on);
    m_edtDesc->SetEnabled(on);
    m_opAdvice->SetEnabled(on);
    m_opError->SetEnabled(on);
}

void FeedBackWnd::ShowPromptError(const std::wstring& text) {
    m_txtPrompts->SetTextColor(kPromptRed);
    m_txtPrompts->SetText(text);
}

void FeedBackWnd::OnSubmitTimer(WPARAM timerId) {
    if (timerId != kSubmitTimerId) return;
    // Phase goes 0, 1, 2, 3 and wraps: at phase 3 the text ends with "..." and the next tick shows
    // no dots.
    static const wchar_t* const dots[] = {L"", L".", L"..", L"..."};
    const int phase = g_submitPhase.load();
    m_txtPrompts->SetText(m_texts.submitting + dots[phase]);
    g_submitPhase = (phase + 1) % 4;
}

LRESULT FeedBackWnd::ResponseDefaultKeyEvent(WPARAM key) {
    if (key != VK_ESCAPE) return 0;
    // No closing by Escape while a submission is under way.
    if (m_ready && m_btnSubmit->IsEnabled()) Close(IDCANCEL);
    // Returns 1 even when the dialog stays open, so Escape never reaches the kit.
    return 1;
}

LRESULT FeedBackWnd::MessageHandler(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    switch (msg) {
    case WM_KEYDOWN:
        if (wParam == 4 || wParam == VK_TAB || wParam == VK_RETURN || wParam == VK_ESCAPE) {
            // Keys this dialog does not take go on to the kit.
            if (const LRESULT r = ResponseDefaultKeyEvent(wParam)) {
                handled = true;
                return r;
            }
        }
        break;
    case WM_TIMER:
        if (m_ready && wParam == kSubmitTimerId) {
            OnSubmitTimer(wParam);
            handled = true;
        }
        break;
    case kSubmitDoneMessage:
        // The outcome message is marked handled even when the controls were never found, and is
        // then dropped.
        if (m_ready) OnSubmitDone(static_cast<SubmitOutcome>(wParam));
        handled = true;
        break;
    case WM_CLOSE:
        // Workers are stopped when the close request arrives, before the base class handles
        // WM_CLOSE.
        StopWorkers();
        break;
    default:
        break;
    }
    return WindowImplBase::MessageHandler(msg, wParam, lParam, handled);
}

void FeedBackWnd::StopWorkers() {
    {
        std::lock_guard<std::mutex> lock(m_submitLink->mutex);
        // The pointer is cleared first, so a worker that finishes during the waits below no longer
        // posts to or writes into this dialog.
        m_submitLink->window = nullptr;
    }
    m_actionReportThread.Stop(kActionReportCloseWait);
    m_logScanThread.Stop(kCloseWait);
    m_submitThread.Stop(kCloseWait);
}
