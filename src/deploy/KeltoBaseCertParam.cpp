// The parameters of a certificate request that the configurators set.
#include "common/RunLog.h"
#include "deploy/HostName.h"
#include "deploy/KeltoBase.h"

void KeltoBase::SetDefaultCertName(const SiteAddrList& domains) {
    // The name becomes a file name: only a real host name may give it.
    if (domains.size() == 1 && IsUsableDomainName(domains.front())) {
        certName = domains.front();
    } else {
        certName = kDefaultCertName;
    }
}

void KeltoBase::SetWebInfo(const WebInfo& info) {
    webType = info.webType;
    webVersion = info.webVersion;
}

void KeltoBase::SetCertParam(const CertParam& param) {
    keyPassPhrase = param.passPhrase;
    certName = param.certName;
    certType = param.certType;
}

void KeltoBase::LogGetCertificateBeginParam() {
    LogTraceW(L"");
    LogTraceW(L"KeltoBase::LogGetCertificateBeginParam");
    LogInfoW(L"webType: %s", webType);
    LogInfoW(L"webVersion: %s", webVersion);
    for (const SiteInfo& s : selectedSites) {
        LogInfoW(L"siteAddr: %s", s.siteAddr);
        LogInfoW(L"siteDir: %s", s.siteDir);
        LogInfoW(L"sitePort: %d", s.sitePort);
        LogInfoW(L"isHttps: %s", s.isHttps ? L"true" : L"false");
        LogInfoW(L"siteIP: %s", s.siteIP);
    }
    LogInfoW(L"certType: %d", certType);
    LogTraceW(L"");
}
