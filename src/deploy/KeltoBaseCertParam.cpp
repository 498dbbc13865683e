// The parameters of a certificate request that the configurators set.
#include <filesystem>

#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/CertFiles.h"
#include "deploy/KeltoBase.h"

namespace fs = std::filesystem;

// The base name comes from the whole domain list; OpenCertificateRequest later replaces it with a
// name no other file uses.
void KeltoBase::SetDefaultCertName(const SiteAddrList& domains) { run.certName = CertBaseName(domains); }

// The PEM texts are copied, but chainPems points into this object's run state, so the returned
// value must not outlive it. The pass phrase is converted from wide text to UTF-8.
IssuedCert KeltoBase::Issued() const {
    IssuedCert issued;
    issued.certPem = run.certPem;
    issued.chainPem = run.chainPem;
    issued.chainPems = &run.chainPems;
    issued.keyPem = run.keyPem;
    issued.passPhrase = WideToUtf8(run.keyPassPhrase);
    return issued;
}

void KeltoBase::SetWebInfo(const WebInfo& info) {
    run.webType = info.webType;
    run.webVersion = info.webVersion;
}

void KeltoBase::SetCertParam(const CertParam& param) {
    run.keyPassPhrase = param.passPhrase;
    run.certName = param.certName;
    run.certType = param.certType;
}

void KeltoBase::MakeUniqueCertName() {
    // Neither a file a site names nor one already in the certificate folder
    // is written over: a set on disk may be what a backup copy, and so an
    // undo, names.
    std::vector<std::wstring> inUse = run.certLinesInUse;
    const std::wstring folder = CertFolder();
    std::error_code ec;
    if (!folder.empty()) {
        // Every entry in the folder counts as in use, each as the folder path plus the file name.
        // A failure to open or to advance the iterator ends the scan quietly with what was
        // gathered so far.
        for (fs::directory_iterator it(WideToUtf8(folder), ec), end; !ec && it != end; it.increment(ec))
            inUse.push_back(folder + Utf8ToWideLenient(it->path().filename().string()));
    }
    run.certName = UniqueCertName(run.certName, inUse);
}

// The order matters: the pass phrase and web info are set before the name is made unique. Then
// SetCertParam stores that unique name with the same key settings.
void KeltoBase::OpenCertificateRequest(const WebInfo& info, KeyProtection protection) {
    run.keyPassPhrase = protection == KeyProtection::PassPhrase ? run.runSettings.keyPassPhrase : std::wstring();
    ConstructSelSiteInfo();
    SetWebInfo(info);
    MakeUniqueCertName();
    SetCertParam(CertParam{run.keyPassPhrase, run.certName, run.certType});
}

void KeltoBase::LogGetCertificateBeginParam() {
    LogTraceW(L"");
    LogTraceW(L"KeltoBase::LogGetCertificateBeginParam");
    LogInfoW(L"webType: %s", run.webType);
    LogInfoW(L"webVersion: %s", run.webVersion);
    // Each selected site is logged in full, one after another.
    for (const SiteInfo& s : run.selectedSites) {
        LogInfoW(L"siteAddr: %s", s.siteAddr);
        LogInfoW(L"siteDir: %s", s.siteDir);
        LogInfoW(L"sitePort: %d", s.sitePort);
        LogInfoW(L"isHttps: %s", s.isHttps ? L"true" : L"false");
        LogInfoW(L"siteIP: %s", s.siteIP);
    }
    LogInfoW(L"certType: %d", run.certType);
    LogTraceW(L"");
}
