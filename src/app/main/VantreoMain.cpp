// Vantreo, the desktop deployment application.
#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/CallMainWnd.h"
#include "app/GuiWndServices.h"
#include "app/PublisherCertificate.h"
#include "app/ServiceInstall.h"
#include "app/Startup.h"
#include "app/UpdateInstall.h"
#include "common/ArgvCommandLine.h"
#include "common/PathTool.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/VersionRecord.h"
#include "common/WinVersion.h"
#include "platform/TermSignals.h"
#include "uilib/SkinLanguage.h"
#include "uilib/Toolkit.h"

VANTREO_VERSION_RECORD(VANTREO_PRODUCT_VERSION, VANTREO_VERSION_STRING("ProductName", "Vantreo")
                                                    VANTREO_VERSION_STRING("FileDescription", "Certificate deployment"));

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread leaves these signals to
    // the main window's watcher.
    platform::BlockTermSignals();

    StartupContext context;
    context.commandLine = JoinCommandLine(argc, argv);
    const std::wstring modulePath = CPathTool::GetModulePath();
    context.programDir = WideToUtf8(CPathTool::GetModuleDir());
    context.exeName = WideToUtf8(modulePath.substr(modulePath.rfind(L'/') + 1));

    std::unique_ptr<UiLib::Toolkit> toolkit;
    StartupSteps steps;
    steps.chinese = UiLib::UseChinese();
    steps.finishSelfUpdate = [](const std::string& programDir, const std::string& exeName) {
        return FinishSelfUpdate(programDir, exeName, PublisherCertificatePem());
    };
    steps.checkSystem = [](bool& supported) {
        std::wstring name = GetOSVersionName();
        supported = g_isServer2008OrWin7OrLater;
        return name;
    };
    steps.startToolkit = [&] {
        if (!toolkit) toolkit = UiLib::Toolkit::Start(argc, argv);
        return toolkit != nullptr;
    };
    steps.messageBox = [](const std::wstring& text, const std::wstring& caption) {
        // A platform without a screen has nobody to answer the box; the log
        // line says it all there.
        const QString platform = QGuiApplication::platformName();
        if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
        // A request to end answers the box, and the program ends as after OK.
        platform::TermSignalWatcher watcher([](int signal) {
            LogInfo("WinMain, signal %d: closing the message box", signal);
            UiLib::CloseModalWindows();
        });
        UiLib::MessageBox(nullptr, text, caption, UiLib::MB_OK);
    };
    steps.installService = [] { InstallServiceThread(); };
    steps.runMainWindow = [] { return CallMainWnd(DefaultGuiWndServices()); };

    const StartupResult result = RunStartup(context, steps);
    if (result.workersLeft) {
        // A worker still uses objects that a normal exit would destroy.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
