#pragma once
// The feedback dialog: a problem report or a suggestion with an optional
// contact, sent with the last error lines of the run log to the feedback
// endpoint. Modal; the object lives on its caller's stack.
//
// The network work runs on workers that own what they use, so closing the
// dialog never waits long for a transfer: a submission still under way then
// finishes on its own and only writes its outcome to the run log.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/ActionCounters.h"
#include "app/FeedbackRequest.h"
#include "app/FeedbackText.h"
#include "app/WorkerThread.h"
#include "uilib/WindowImplBase.h"

class FeedBackWnd : public UiLib::WindowImplBase {
public:
    // Timer of the submitting animation.
    static constexpr UiLib::UINT kSubmitTimerId = 292;
    // Posted by the submit worker with the SubmitOutcome in wParam.
    static constexpr UiLib::UINT kSubmitDoneMessage = 0x0400 + 292;
    // The longest a closing dialog waits for each of its workers.
    static constexpr std::chrono::milliseconds kCloseWait{1000};

    // Reads the language texts; throws (after an error line) when the
    // language table cannot be read.
    FeedBackWnd(std::wstring layoutName, std::wstring title);
    ~FeedBackWnd() override;

    std::wstring GetWindowClassName() const override { return L"FeedBackWnd"; }
    void OnFinalMessage() override;
    void InitWindow() override;
    std::wstring GetSkinFolder() override { return std::wstring(); }
    std::wstring GetSkinFile() override { return m_layoutName; }
    int GetResourceID() const override;
    UiLib::LRESULT OnChar(UiLib::UINT msg, UiLib::WPARAM wParam, UiLib::LPARAM lParam, bool& handled) override;
    void Notify(UiLib::Notification& msg) override;
    UiLib::LRESULT MessageHandler(UiLib::UINT msg, UiLib::WPARAM wParam, UiLib::LPARAM lParam,
                                  bool& handled) override;
    UiLib::LRESULT ResponseDefaultKeyEvent(UiLib::WPARAM key) override;

    // Forum clicks not yet reported.
    int PendingForumClicks() const { return m_actions->Count(kForumAction); }

    static constexpr const char* kForumAction = "otherLink";
    // How often forum clicks are reported.
    static constexpr std::chrono::milliseconds kActionReportPeriod{5000};
    // How long the dialog waits for the log scan before a submission.
    static constexpr int kScanWaitSteps = 10;
    static constexpr std::chrono::milliseconds kScanWaitStep{100};

private:
    struct LanguageTexts {
        std::wstring webSiteFeedback, errDescDefault, adviceDescDefault, emailHelpTip, emailNull, emailErr,
            success, failed, emptyDesp, communicateFailed, forumHelpTip, submitting, submitCaptionClose;
    };
    // What the submit worker and the dialog share: the worker reports through
    // it only while the dialog is still there.
    struct SubmitLink {
        std::mutex mutex;
        FeedBackWnd* window = nullptr;
    };
    struct LogScan {
        std::mutex mutex;
        std::string result;
        std::atomic<bool> finished{false};
    };

    bool FindControls();
    void GetSkinLan();
    void SwitchFeedbackType(int type);
    void OnSubmit();
    void ShowSubmitting();
    void OnSubmitDone(SubmitOutcome outcome);
    void EnableControls(bool on);
    void ShowPromptError(const std::wstring& text);
    void OnSubmitTimer(UiLib::WPARAM timerId);
    void OpenForum();
    void StopWorkers();
    std::string TakeScanResult();
    FeedbackPlaceholders Placeholders() const;

    std::wstring m_layoutName;
    std::wstring m_title;
    std::wstring m_submitCaption;
    std::string m_requestBody;
    std::string m_logPath;
    LanguageTexts m_texts;
    std::wstring m_url;
    std::uint32_t m_placeholderColor = 0;
    std::uint32_t m_textColor = 0;
    bool m_ready = false;  // every control was found

    std::shared_ptr<LogScan> m_logScan = std::make_shared<LogScan>();
    std::shared_ptr<SubmitLink> m_submitLink = std::make_shared<SubmitLink>();
    std::shared_ptr<ActionCounters> m_actions = std::make_shared<ActionCounters>(std::vector<std::string>{kForumAction});
    WorkerThread m_submitThread;
    WorkerThread m_logScanThread;
    WorkerThread m_actionReportThread;

    UiLib::Label* m_lblTitle = nullptr;
    UiLib::Button* m_btClose = nullptr;
    UiLib::Text* m_txtType = nullptr;
    UiLib::Option* m_opError = nullptr;
    UiLib::Option* m_opAdvice = nullptr;
    UiLib::RichEdit* m_edtDesc = nullptr;
    UiLib::Text* m_txtEmail = nullptr;
    UiLib::Edit* m_edtEmail = nullptr;
    UiLib::Text* m_txtPrompts = nullptr;
    UiLib::Button* m_btnSubmit = nullptr;
    UiLib::Button* m_btnFeedbackForum = nullptr;
};
