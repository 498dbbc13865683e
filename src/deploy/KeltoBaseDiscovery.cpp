// Finding the running web server by the ports its sites listen on.
#include <sys/stat.h>

#include <cstdint>

#include "common/ExceptionEx.h"
#include "common/NetManager.h"
#include "common/PathTool.h"
#include "common/ProcessManager.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/KeltoBase.h"

namespace {

bool ListenerOf(int port, std::uint32_t& pid) {
    pid = 0;
    if (port <= 0 || port > 65535) return false;
    return CNetManager::GetListeningPortPid(static_cast<unsigned int>(port), pid);
}

}  // namespace

void KeltoBase::GetWebServiceInfo() {
    try {
        LogTraceW(L"KeltoBase::GetWebServiceInfo");
        std::uint32_t httpPid = 0, httpsPid = 0;
        const bool http = ListenerOf(httpPort, httpPid);
        const bool https = ListenerOf(httpsPort, httpsPid);
        if (!http && !https) {
            // Down, perhaps by an interrupted deployment: the record of the
            // last deployment still says which server it was, so an undo or
            // the repair can bring it back.
            std::wstring recorded;
            bool running = false;
            struct stat st {};
            if (ReadDeploymentRecord(recorded, running) && !recorded.empty() && recorded.front() == L'/' &&
                ::stat(WideToUtf8(recorded).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                pid = 0;
                exePath = recorded;
                isService = false;
                LogWarnW(L"KeltoBase, nothing listens on port %d or %d; the recorded server %s is used", httpPort,
                         httpsPort, exePath);
                ThrowSucceed();
            }
            ThrowEx(TEXT_PORT_NOT_LISTENING);
        }

        std::uint32_t chosen = http ? httpPid : httpsPid;
        if (http && https) {
            if (httpPid != httpsPid) LogWarnW(L"httpPid:%d != httpsPid:%d", httpPid, httpsPid);
            chosen = httpsPid;
        }
        pid = static_cast<int>(chosen);
        exePath = CPathTool::ProcessPidToPath(chosen);
        LogInfoW(L"web service pid: %d", pid);
        LogInfoW(L"web service path: %s", exePath);
        isService = CProcessManager::IsServiceProcess(chosen);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}
