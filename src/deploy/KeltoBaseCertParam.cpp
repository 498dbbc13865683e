// The parameters of a certificate request that the configurators set.
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/CertFiles.h"
#include "deploy/KeltoBase.h"

void KeltoBase::SetDefaultCertName(const SiteAddrList& domains) {
    certName = CertBaseName(domains);
}

IssuedCert KeltoBase::Issued() const {
    IssuedCert issued;
    issued.certPem = certPem;
    issued.chainPem = chainPem;
    issued.chainPems = &chainPems;
    issued.keyPem = keyPem;
    issued.passPhrase = WideToUtf8(keyPassPhrase);
    return issued;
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

void KeltoBase::OpenCertificateRequest(const WebInfo& info, KeyProtection protection) {
    keyPassPhrase = protection == KeyProtection::PassPhrase ? runSettings.keyPassPhrase : std::wstring();
    ConstructSelSiteInfo();
    SetWebInfo(info);
    MakeUniqueCertName();
    SetCertParam(CertParam{keyPassPhrase, certName, certType});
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
