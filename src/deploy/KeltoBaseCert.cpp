// Certificate acquisition: domain verification, key pair and request, the
// request itself and the polling while the gateway defers the issue.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "cert/CertCenterComm.h"
#include "cert/PemvexTypes.h"
#include "cert/Pemvex.h"
#include "cert/PendingRequestKey.h"
#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/SortUnique.h"
#include "common/Format.h"
#include "common/Utf8Conv.h"
#include "deploy/KeltoBase.h"
#include "deploy/VerifyFileRecord.h"
#include "deploy/VerifyFileServed.h"
#include "platform/PrivateTree.h"

namespace fs = std::filesystem;

namespace {

bool HasText(const std::exception& e, const wchar_t* text) { return GetExceptionText(e) == text; }

// Beside csr.txt: the request's private key, encrypted with the pass phrase setting.
constexpr const wchar_t* kPendingKeyFile = L"csrkey.txt";

}  // namespace

void KeltoBase::CertCenterDeleter::operator()(CertCenterComm* p) const { delete p; }

void KeltoBase::CreateCRS(std::string& csr, const std::string& subject, const std::string& passPhrase) {
    try {
        LogTraceW(L"KeltoBase::CreateCRS");
        PemvexInitialize();
        run.keyPem.clear();
        Pemvex pemvex;
        std::string key, errorText;
        if (!pemvex.MakeCertReq(std::string_view(subject), passPhrase, csr, key, errorText)) {
            LogError("KeltoBase::CreateCRS, %s", errorText);
            ThrowEx(TEXT_UNDEFINED);
        }
        run.keyPem = std::move(key);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoBase::TakeCertificate() {
    const char* cert = nullptr;
    const char* chain = nullptr;
    int certLength = 0;
    int chainLength = 0;
    certCenter->ExportCertificate(cert, certLength, chain, chainLength, run.chainPems);
    run.certPem.assign(cert ? cert : "", static_cast<std::size_t>(std::max(certLength, 0)));
    run.chainPem.assign(chain ? chain : "", static_cast<std::size_t>(std::max(chainLength, 0)));
    certNotAfter = certCenter->certNotAfter;
}

std::wstring KeltoBase::OwnConfigDir() { return ProgramDir() + L"Config/"; }

void KeltoBase::ClearVerifyLeftovers() {
    // Every program that deploys on this machine keeps its record in its
    // Config/ folder, beside its backup folder.
    // An unreadable list leaves the others' leftovers for their own next run.
    std::vector<std::wstring> configDirs;
    bool listKnown = false;
    for (const std::wstring& backup : MachineBackupDirs(listKnown)) {
        if (backup.ends_with(L"Backup/")) configDirs.push_back(backup.substr(0, backup.size() - 7));
    }
    RemoveVerifyLeftovers(configDirs, OwnConfigDir());
}

void KeltoBase::GetCertificate() {
    try {
        LogTraceW(L"KeltoBase::GetCertificate");
        run.chainPems.clear();
        LogGetCertificateBeginParam();
        // What a run that was killed left for the domain check goes first,
        // unless the issue it was made for is still deferred.
        ClearVerifyLeftovers();
        if (run.certType == 0 || run.selectedSites.empty()) ThrowEx(TEXT_INVALID_PARAM);

        const VerifyPlaces places = PlanVerifyPlaces();
        SiteInfoList toWrite = places.fetched;
        toWrite.insert(toWrite.end(), places.alsoWritten.begin(), places.alsoWritten.end());
        // Nothing is written and the gateway is not asked until every place
        // this run writes has passed.
        CheckWritePaths(toWrite);

        certCenter.reset(new CertCenterComm(run.runSettings.keyPassPhrase));
        certCenter->Initialize(CertCenterInitParam{run.gatewayUrl, L"general", L"", true});
        // Each file and folder is noted as soon as it is made: a run killed
        // at any point leaves only what the next run or an undo can tell as
        // ours, and a site's own file gets its content back.
        const std::wstring configDir = OwnConfigDir();
        std::set<std::wstring> namedFiles;  // files an alias names, in folders as configured
        for (const SiteInfo& s : toWrite) {
            if (!s.verifyFile.empty()) namedFiles.insert(s.verifyFile);
        }
        const auto write = [configDir, namedFiles](const std::wstring& path, const std::string& proof) {
            VerifyFileRecord(configDir).Write(
                path, proof, namedFiles.count(path) ? VerifyFilePlace::NamedFile : VerifyFilePlace::SiteFolder);
        };
        certCenter->verifyFileWriting = write;

        VerifySiteList verifySites;
        for (const SiteInfo& s : places.fetched) {
            verifySites.push_back(BuildVerifySite(s));
        }
        std::vector<std::wstring> alsoWritten;
        for (const SiteInfo& s : places.alsoWritten) {
            const std::wstring path = BuildVerifySite(s).verifyFileLocalPath;
            const bool fetched = std::any_of(verifySites.begin(), verifySites.end(),
                                             [&](const VerifySiteInfo& v) { return v.verifyFileLocalPath == path; });
            if (!fetched) alsoWritten.push_back(path);
        }
        SortUnique(alsoWritten);
        certCenter->verifyFilesSaved = [this, write, alsoWritten](const VerifySiteList& sites,
                                                                  const std::string& proof) {
            // Where a redirect of the fetched URLs may end: the file must be
            // there before anything is fetched.
            for (const std::wstring& path : alsoWritten) write(path, proof);
            const VerifyRedirectScope scope =
                VerifyRedirectScope::OfDeployment(sites, run.detectedSites, run.domainPlan);
            AwaitVerifyFilesServed(sites, scope, proof, [this](int ms) { return WaitUnlessStopped(ms); });
        };

        for (int restarts = 0;; ++restarts) {
            certCenter->DomainVerify(verifySites, run.webType, run.webVersion);

            const std::wstring keyDir = ProgramDir() + L"Config/Key/";
            const std::wstring csrPath = keyDir + L"csr.txt";
            const std::string pendingKeyPath = WideToUtf8(keyDir + kPendingKeyFile);
            platform::MakePrivateFolder(WideToUtf8(keyDir));

            // A deferred issue left by an earlier run is resumed with the
            // request and key it was made for, so the certificate that comes
            // fits the key installed with it.
            std::string csr;
            run.keyPem.clear();
            if (restarts == 0 && certCenter->IsDeferredIssuePending() && ReadFileBytes(csrPath, csr)) {
                run.keyPem = LoadPendingRequestKey(pendingKeyPath, csr, WideToUtf8(run.keyPassPhrase),
                                                   WideToUtf8(run.runSettings.keyPassPhrase));
                if (!run.keyPem.empty()) LogInfo("KeltoBase::GetCertificate, resuming the deferred request");
            }
            if (run.keyPem.empty()) {
                // The request names the first selected domain: a host name,
                // valid UTF-8 and short enough for the field.
                CreateCRS(csr, WideToUtf8(run.selectedSites.front().siteAddr), WideToUtf8(run.keyPassPhrase));
                try {
                    SavePendingRequestKey(pendingKeyPath, run.keyPem, WideToUtf8(run.keyPassPhrase),
                                          WideToUtf8(run.runSettings.keyPassPhrase));
                    ReplaceSecretFileAtomic(WideToUtf8(csrPath), csr);
                } catch (const std::exception& e) {
                    LogErrorW(L"KeltoBase::GetCertificate, %s", GetExceptionText(e));
                    throw;
                }
            }
            // The gateway client keeps what it received in our own folder:
            // the server's tree gets only the files its configurator writes
            // there, once, in the form that server reads.
            const std::wstring certDir = ProgramDir() + L"Config/Cert/";
            platform::MakePrivateFolder(WideToUtf8(certDir));

            bool deferred = false;
            try {
                certCenter->CertRequest(CertRequestParam{csrPath, certDir, run.certName, run.certType});
                TakeCertificate();
            } catch (const std::exception& e) {
                if (!HasText(e, TEXT_DEFER_CERT_STATE)) throw;
                deferred = true;
            }
            if (!deferred) ThrowSucceed();

            // Status requests: the first at once, then kDeferWaitMs apart,
            // for as long as the defer limit setting allows.
            const double limitDays = run.runSettings.deferLimitDays;
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(limitDays * 86400.0));
            bool restart = false;
            while (!restart) {
                try {
                    certCenter->CertDeferRequest();
                    TakeCertificate();
                    ThrowSucceed();
                } catch (const std::exception& e) {
                    if (IsSucceed(e)) throw;
                    if (HasText(e, TEXT_DEFER_CERT_STATE)) {
                        SetTaskStep(2);
                        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now());
                        if (left.count() <= 0) {
                            LogErrorW(L"KeltoBase::GetCertificate, the issue is still deferred after %s days",
                                      FormatW(L"%g", limitDays));
                            ThrowEx(L"%s", FormatW(kTextDeferLimitReached, FormatW(L"%g", limitDays)));
                        }
                        const int waitMs = static_cast<int>(std::min<long long>(kDeferWaitMs, left.count()));
                        if (!WaitUnlessStopped(waitMs)) ThrowEx(kTextTaskStopped);
                    } else if (HasText(e, TEXT_PUBKEY_NOT_EXIST)) {
                        restart = true;
                    } else {
                        LogErrorW(L"%s : %s", L"KeltoBase::GetCertificate", GetExceptionText(e));
                        throw;
                    }
                }
            }
            // The gateway dropped the client key: verify again with a new one,
            // a bounded number of times.
            if (restarts >= kMaxRequestRestarts) {
                LogErrorW(L"%s : %s", L"KeltoBase::GetCertificate", TEXT_PUBKEY_NOT_EXIST);
                ThrowEx(TEXT_PUBKEY_NOT_EXIST);
            }
            LogInfoW(L"KeltoBase::GetCertificate, request again: %s", TEXT_PUBKEY_NOT_EXIST);
        }
    } catch (const std::exception& e) {
        // The files were proof for this request only: they go on every
        // ending but one, an issue the gateway still defers (it fetches
        // them later; the run that ends it removes them).
        if (IsFailed(e)) {
            RemoveVerifyLeftovers({OwnConfigDir()}, OwnConfigDir());
        } else {
            VerifyFileRecord(OwnConfigDir()).RemoveOurs();
        }
        RethrowIfFailed(e);
    }
}
