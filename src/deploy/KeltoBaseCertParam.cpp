// The parameters of a certificate request that the configurators set.
#include <filesystem>

#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/CertFiles.h"
#include "deploy/KeltoBase.h"

namespace fs = std::filesystem;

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

void KeltoBase::MakeUniqueCertName() {
    // Neither a file a site names nor one already in the certificate folder
    // is written over: a set on disk may be what a backup copy, and so an
    // undo, names.
    std::vector<std::wstring> inUse = certLinesInUse;
    const std::wstring folder = CertFolder();
    std::error_code ec;
    if (!folder.empty()) {
        for (fs::directory_iterator it(WideToUtf8(folder), ec), end; !ec && it != end; it.increment(ec))
            inUse.push_back(folder + Utf8ToWideLenient(it->path().filename().string()));
    }
    certName = UniqueCertName(certName, inUse);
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
