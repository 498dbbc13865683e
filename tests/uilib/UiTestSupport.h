#pragma once
// A window of the real skins for the toolkit tests, recording what it is told,
// and the offscreen toolkit the tests share.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uilib/Toolkit.h"
#include "uilib/WindowImplBase.h"

namespace uitest {

// One toolkit for the whole test program, on the offscreen platform unless
// the caller chose another one first. It is left for the process exit to
// reclaim: ending it among the static destructors would outlive the display
// library's own statics.
inline void StartToolkit() {
    static UiLib::Toolkit* toolkit = nullptr;
    if (toolkit) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "uilib_tests";
    static char* argv[] = {name, nullptr};
    toolkit = UiLib::Toolkit::Start(argc, argv).release();
}

// The toolkit on a real X display (the tests under Xvfb with real input).
inline void StartToolkitOnDisplay(const std::string& display) {
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    StartToolkit();
}

// Runs the message loop until the condition holds; false after the time is up.
inline bool PumpUntil(const std::function<bool()>& done, int milliseconds = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

inline void Pump(int milliseconds) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class TestWindow : public UiLib::WindowImplBase {
public:
    TestWindow(std::wstring layout, int skin) : layout_(std::move(layout)), skin_(skin) {}

    std::wstring GetWindowClassName() const override { return L"TestWnd"; }
    std::wstring GetSkinFile() override { return layout_; }
    int GetResourceID() const override { return skin_; }
    void OnFinalMessage() override { ++finalCalls; }

    void Notify(UiLib::Notification& msg) override {
        std::lock_guard lock(mutex_);
        notes_.push_back(msg.type + L" " + (msg.sender ? msg.sender->GetName() : std::wstring()));
    }
    // As the product's windows do: a Tab character never reaches an edit.
    UiLib::LRESULT OnChar(UiLib::UINT, UiLib::WPARAM key, UiLib::LPARAM, bool& handled) override {
        handled = key == UiLib::VK_TAB;
        return 0;
    }
    UiLib::LRESULT MessageHandler(UiLib::UINT msg, UiLib::WPARAM wParam, UiLib::LPARAM, bool& handled) override {
        std::lock_guard lock(mutex_);
        if (msg == UiLib::WM_KEYDOWN) keys_.push_back(wParam);
        // The main window switches tabs on Tab while Ctrl is held.
        if (msg == UiLib::WM_KEYDOWN && wParam == UiLib::VK_TAB && UiLib::GetKeyState(UiLib::VK_CONTROL) < 0)
            ++ctrlTabs;
        if (msg == UiLib::WM_TIMER) ++timerTicks;
        if (msg == UiLib::WM_CLOSE) ++closeRequests;
        handled = false;
        return 0;
    }
    // As the main window does while a deployment runs: the close is refused.
    UiLib::LRESULT OnClose(UiLib::UINT, UiLib::WPARAM, UiLib::LPARAM, bool& handled) override {
        handled = refuseClose;
        return 0;
    }

    std::vector<std::wstring> Notes() const {
        std::lock_guard lock(mutex_);
        return notes_;
    }
    bool Noted(const std::wstring& note) const {
        std::lock_guard lock(mutex_);
        for (const auto& n : notes_)
            if (n == note) return true;
        return false;
    }
    std::vector<UiLib::WPARAM> Keys() const {
        std::lock_guard lock(mutex_);
        return keys_;
    }

    int finalCalls = 0;
    // Counted on the GUI thread, read by workers that wait for the first tick.
    std::atomic<int> timerTicks{0};
    int ctrlTabs = 0;
    int closeRequests = 0;
    bool refuseClose = false;

private:
    std::wstring layout_;
    int skin_;
    mutable std::mutex mutex_;
    std::vector<std::wstring> notes_;
    std::vector<UiLib::WPARAM> keys_;
};

}  // namespace uitest
