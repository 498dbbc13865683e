#pragma once
// The version window: shows the running and the newest published version with
// its description, and runs the self-update. Two worker threads do the work
// (the check when the window opens, the update on the button); they reach the
// window only through a shared link that the window cuts when it goes, so a
// thread that outlives the window touches nothing of it.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/SelfUpdate.h"
#include "app/WorkerThread.h"
#include "uilib/WindowImplBase.h"

class VerWnd : public UiLib::WindowImplBase {
public:
    // Where the update reaches outside the window; the program keeps the
    // defaults: this program's own update, the application's workers, and an
    // immediate end of the process once the new copy runs.
    struct UpdateActions {
        std::function<SelfUpdateRequest()> request = CurrentSelfUpdateRequest;
        std::function<void()> stopWorkers;  // empty: StopWorkersAndWait
        std::function<void()> endProcess;   // empty: _exit(0)
    };

    // Loads the window's texts; a language table that cannot be read throws.
    explicit VerWnd(std::wstring layoutName);
    ~VerWnd() override;

    // The main window's last check result, passed before the window is made;
    // with a newer version the window shows it without asking again.
    void SetVersionInfo(bool hasNewVersion, const std::wstring& newVersion, const std::wstring& currentVersion,
                        const std::wstring& description);
    void SetUpdateActions(UpdateActions actions);

    std::wstring GetWindowClassName() const override { return L"VerWnd"; }
    void OnFinalMessage() override;
    void InitWindow() override;
    std::wstring GetSkinFolder() override { return L""; }
    std::wstring GetSkinFile() override { return m_layoutName; }
    int GetResourceType() const override { return UiLib::kSkinZipResource; }
    int GetResourceID() const override;
    UiLib::LRESULT OnChar(UiLib::UINT msg, UiLib::WPARAM wParam, UiLib::LPARAM lParam, bool& handled) override;
    UiLib::LRESULT ResponseDefaultKeyEvent(UiLib::WPARAM key) override;
    void Notify(UiLib::Notification& msg) override;
    UiLib::LRESULT MessageHandler(UiLib::UINT msg, UiLib::WPARAM wParam, UiLib::LPARAM lParam, bool& handled) override;

    // Texts in the order of kTextKeys.
    enum Text { XmlDespName, StateChecking, StateHaveNew, StateIsNew, StateNotConnect, StateUpdateing, StateUpdateFail,
                DespNone, BtnExeUpdateName, TextCount };

    struct Link;  // shared by the window and its threads

private:
    void GetSkinLan();
    void FindControls();
    void StartUpdate();
    void RestoreUpdateButton();
    void ShowUpdating();
    // Thread procedures: they hold the link, never the window.
    static void CheckVersion(const std::shared_ptr<Link>& link);
    static void DoUpdate(const std::shared_ptr<Link>& link, const WorkerSignal& signal);

    // Window state the threads read and write under the link.
    std::atomic<bool> m_hasNewVersion{false};
    std::wstring m_newVersion;
    std::wstring m_currentVersion;
    std::wstring m_description;

    WorkerThread m_checkThread;
    WorkerThread m_updateThread;
    std::wstring m_layoutName;

    UiLib::Control* m_lbVerState = nullptr;
    UiLib::Control* m_lbNewVer = nullptr;
    UiLib::Control* m_lbCurVer = nullptr;
    UiLib::RichEdit* m_edtDesp = nullptr;
    UiLib::Progress* m_progUpdate = nullptr;
    UiLib::Control* m_btExeUpdate = nullptr;
    UiLib::Control* m_btClose = nullptr;
    std::wstring m_newVerCaption;  // the layout texts the versions are appended to
    std::wstring m_curVerCaption;

    std::vector<std::wstring> m_texts;
    UpdateActions m_actions;
    bool m_updateStarted = false;  // GUI thread: one update per window
    std::shared_ptr<Link> m_link;
};
