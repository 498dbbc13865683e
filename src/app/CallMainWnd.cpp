#include "app/CallMainWnd.h"

#include <memory>
#include <new>

#include "app/GuiWnd.h"
#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "platform/TermSignals.h"
#include "uilib/SkinLanguage.h"
#include "uilib/Toolkit.h"

bool CallMainWnd(const GuiWndServices& services) {
    std::unique_ptr<CGuiWnd> window;
    try {
        window = std::make_unique<CGuiWnd>(L"KestraneGui.xml", UiLib::UseChinese(), services);
    } catch (const std::bad_alloc&) {
        ThrowExText(L"exception: CallMainWnd");
    }
    window->Create(nullptr, window->Texts().title, 0, 0, 0, 0, 0, 0);
    window->CenterWindow();
    window->ShowWindow(true);
    {
        // A request to end from outside answers any box or dialog first, so
        // that none holds it up, then goes through the window's close rules.
        CGuiWnd* target = window.get();
        platform::TermSignalWatcher watcher([target](int signal) {
            LogInfo("CallMainWnd, signal %d: closing the window", signal);
            UiLib::CloseModalWindows();
            target->Close(1);
        });
        UiLib::MessageLoop();
    }
    const bool allEnded = !window->AnyWorkerRunning();
    if (window->WindowWorkersRunning()) {
        // Still in use by a worker: it goes with the process.
        (void)window.release();
    }
    return allEnded;
}
