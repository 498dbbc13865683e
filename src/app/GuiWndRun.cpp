// The main window's deployment, undo and site opening. The run itself (input,
// configurator, progress display, record, service restart) is built on top of
// these entry points; until then a click is only logged.
#include "app/GuiWnd.h"
#include "common/RunLog.h"

void CGuiWnd::OnExe() {
    LogTrace("");
    LogTrace("%s", "CGuiWnd::OnExe");
}

void CGuiWnd::OnRestoreWeb() { LogTrace("%s", "CGuiWnd::OnRestoreWeb"); }

void CGuiWnd::OpenHttpsSite() { LogTrace("%s", "CGuiWnd::OpenHttpsSite"); }
