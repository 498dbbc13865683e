// The last word on a deployment: after the restart on the new configuration,
// every name it was for must be presented the new certificate on the HTTPS
// port, as a client reaching this machine would be. A second server
// answering the name first, or a configuration the server accepts but
// serves differently, is caught here and not reported as success.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/KeltoBase.h"
#include "deploy/ServedCertificate.h"
#include "platform/Process.h"
#include "platform/Resolver.h"
#include "platform/TcpListeners.h"

namespace {

bool IsSpecificAddress(const std::string& address) {
    return !address.empty() && address != "*" && address != "0.0.0.0";
}

// Where a client would reach a name on the port: the address of this machine
// the name resolves to when something listens there, else the site's own
// listen address, else (listening on all addresses, or nothing known)
// loopback.
std::string AddressToProbe(const std::string& resolved, const std::string& siteIp, int port) {
    std::vector<std::string> listened;
    bool anyAddress = false;
    if (const std::optional<std::vector<platform::TcpListener>> all = platform::ReadTcpListeners()) {
        for (const platform::TcpListener& l : *all) {
            if (l.port != port) continue;
            if (l.address == "0.0.0.0") anyAddress = true;
            listened.push_back(l.address);
        }
    }
    auto reachable = [&](const std::string& a) {
        return anyAddress || std::find(listened.begin(), listened.end(), a) != listened.end();
    };
    if (!resolved.empty() && platform::IsLocalIpv4Address(resolved) && reachable(resolved)) return resolved;
    if (IsSpecificAddress(siteIp) && reachable(siteIp)) return siteIp;
    if (anyAddress || listened.empty()) return "127.0.0.1";
    return listened.front();
}

}  // namespace

void KeltoBase::VerifyServedNames() {
    const std::string expected = CertificateDer(run.certPem);
    if (expected.empty()) {
        LogWarnW(L"KeltoBase, no issued certificate in hand; what the server presents is not checked");
        return;
    }
    // The server this run started has ended: nothing will answer for it, and
    // nothing restarts one that nothing supervises.
    const auto startedEnded = [this] { return run.started && !platform::IsSameProcess(run.started->server); };
    SiteInfoList names = run.selectedSites;
    if (names.empty()) {
        for (const std::wstring& d : run.requestedDomains) names.push_back(SiteInfo{d, L"", run.httpsPort, true, L""});
    }
    for (const SiteInfo& site : names) {
        const std::string name = WideToUtf8(site.siteAddr);
        const std::string address =
            AddressToProbe(WideToUtf8(run.domainPlan.AddressOf(site.siteAddr)), WideToUtf8(site.siteIP), run.httpsPort);
        // A server that listens may not complete handshakes yet: bounded
        // tries. Another certificate is tried again a few times too, in case
        // an old process still answered.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServedWaitMs);
        std::string presented;
        for (int others = 0;;) {
            presented = PresentedLeafDer(address, run.httpsPort, name, kServedHandshakeMs);
            if (presented == expected) break;
            if (!presented.empty() && ++others >= kServedOtherTries) break;
            if (presented.empty() && startedEnded()) break;
            // Bounded by the deadline, and not cut by a stop request: a stop
            // here would roll back a deployment that may be serving already.
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kServedRetryMs));
        }
        if (presented == expected) continue;
        std::wstring what =
            presented.empty() ? L"no TLS handshake at " + Utf8ToWide(address)
                              : Utf8ToWide(address) + L" presents another certificate (" +
                                    Utf8ToWideLenient(DescribeCertificate(presented)) + L")";
        if (startedEnded())
            what += L"; the server started (pid " + std::to_wstring(run.started->server.pid) + L") has ended";
        LogErrorW(L"KeltoBase, port %d, %s: %s", run.httpsPort, site.siteAddr, what);
        ThrowEx(kTextNotServed, run.httpsPort, site.siteAddr, what);
    }
    LogInfoW(L"every name is presented the new certificate on port %d", run.httpsPort);
}
