// The IIS configurator's backup, undo and restart. The HTTPS bindings on the
// HTTPS port and the SSL table's entries on that port are recorded in
// Backup.xml ("backupSite", "backupSslCert"); copies of the configuration
// store and the SSL table ("modifyFile") let a failed deployment be taken
// back whole by the base.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

#include "cert/CertStoreTool.h"
#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/iis/IisAddress.h"
#include "deploy/iis/KeltoIIS.h"
#include "platform/IisReset.h"
#include "platform/NamedLock.h"

namespace {

constexpr const wchar_t* kIisRecord = L"backupSslTable";
constexpr const wchar_t* kImportedCert = KeltoIIS::kImportedCertRecord;
// One store file an import made, as made.
constexpr const wchar_t* kImportedFile = L"importedFile";

using iis::Failed;

std::string PortOf(const std::string& ipPort) { return ipPort.substr(ipPort.rfind(':') + 1); }

// The store imports the record lists (of these thumbprints only, when given)
// and the store files each made.
void ReadImports(CXmlDocument& doc, const std::vector<std::string>& only, std::vector<platform::PfxImported>& imported,
                 std::map<std::string, std::vector<OwnEntry>>& files) {
    auto wanted = [&](const std::string& hash) {
        return only.empty() || std::find(only.begin(), only.end(), hash) != only.end();
    };
    doc.ResetCurrent();
    while (doc.FindElement(L"operate")) {
        const std::wstring type = doc.GetAttribute(L"type");
        const std::string hash = WideToUtf8(doc.GetAttribute(L"certHash"));
        if (!wanted(hash)) continue;
        if (type == kImportedCert) {
            platform::PfxImported entry;
            entry.thumbprint = hash;
            entry.digests = {WideToUtf8(doc.GetAttribute(L"certDigest")), WideToUtf8(doc.GetAttribute(L"keyDigest"))};
            entry.newEntry = true;
            imported.push_back(std::move(entry));
        } else if (type == kImportedFile) {
            OwnEntry made;
            if (GetEntryAttributes(doc, OwnEntry::Kind::File, made)) files[hash].push_back(std::move(made));
        }
    }
    doc.ResetCurrent();
}

}  // namespace

void KeltoIIS::BackupWeb() {
    try {
        LogTraceW(L"%s", L"KeltoIIS::BackupWeb");
        // An empty table is one without entries; having the file lets its
        // copy stand for "no entries" when a failed run is taken back.
        const std::string table = platform::SslBindingTablePath();
        struct stat st {};
        if (::stat(table.c_str(), &st) != 0) {
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(table).parent_path(), ec);
            ReplaceFileAtomic(table, "", 0644);
        }
        std::vector<platform::SslCertBinding> entries;
        const platform::SslCertResult listed = platform::ListSslCertBindings(&entries);
        if (!listed.ok()) ThrowEx(L"%s", Utf8ToWide(listed.message));

        BackupFileMap files{{Utf8ToWide(platform::AppHostConfigPath()), L""}, {Utf8ToWide(table), L""}};
        BackupWebConfig(files);

        CXmlDocument doc;
        LoadBackupRecord(doc, false);
        doc.ResetCurrent();
        while (doc.FindElement()) {
        }
        auto add = [&](std::initializer_list<std::pair<const wchar_t*, std::wstring>> attributes) {
            if (!doc.AddElement(L"operate")) FailUndefined(L"KeltoIIS::BackupWeb", L"cannot add element operate to the backup record");
            for (const auto& [name, value] : attributes) {
                if (!doc.SetAttribute(name, value))
                    FailUndefined(L"KeltoIIS::BackupWeb", L"cannot set operate attribute " + std::wstring(name) + L"=\"" + value + L"\"");
            }
        };
        for (const IISSiteRecord& r : httpsBindingBackups) {
            add({{L"type", r.type},
                 {L"site", r.site},
                 {L"protocol", r.protocol},
                 {L"siteAddr", r.siteAddr},
                 {L"ipAddr", r.ipAddr},
                 {L"port", r.port},
                 {L"certHash", r.certHash}});
        }
        // Marks the record as IIS's, even when the port had no entries.
        add({{L"type", kIisRecord}, {L"port", std::to_wstring(Run().httpsPort)}});
        // The undo takes out of the store only what this run put there.
        if (importedCert.newEntry) {
            add({{L"type", kImportedCert},
                 {L"certHash", Utf8ToWide(importedCert.thumbprint)},
                 {L"certDigest", Utf8ToWide(importedCert.digests.cert)},
                 {L"keyDigest", Utf8ToWide(importedCert.digests.key)}});
            for (const OwnEntry& made : importedFiles) {
                add({{L"type", kImportedFile}, {L"certHash", Utf8ToWide(importedCert.thumbprint)}});
                if (!SetEntryAttributes(doc, made)) {
                    FailUndefined(L"KeltoIIS::BackupWeb", L"cannot record " + Utf8ToWideLenient(made.path));
                }
            }
        }
        for (const platform::SslCertBinding& e : entries) {
            if (PortOf(e.ipPort) != std::to_string(Run().httpsPort)) continue;
            add({{L"type", L"backupSslCert"},
                 {L"ipPort", Utf8ToWide(e.ipPort)},
                 {L"certHash", Utf8ToWide(e.certHash)},
                 {L"appId", Utf8ToWide(e.appId)},
                 {L"certStoreName", Utf8ToWide(e.certStoreName)}});
        }
        ReplaceSecretFileAtomic(WideToUtf8(BackupXmlPath()), WideToUtf8(doc.GetDocumentText()));
        // The undo record names the import now (or it was no import of ours).
        ForgetStoreImport(importedCert.thumbprint);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoIIS::CarryOverRunEntries(CXmlDocument& now, CXmlDocument& was) {
    KeltoBase::CarryOverRunEntries(now, was);
    std::vector<std::wstring> listed;
    was.ResetCurrent();
    while (was.FindElement(L"operate")) listed.push_back(was.GetElementMarkup());
    while (was.FindElement()) {
    }
    now.ResetCurrent();
    while (now.FindElement(L"operate")) {
        const std::wstring type = now.GetAttribute(L"type");
        if (type != kImportedCert && type != kImportedFile) continue;
        const std::wstring markup = now.GetElementMarkup();
        if (std::find(listed.begin(), listed.end(), markup) != listed.end()) continue;
        if (!was.InsertMarkup(markup)) ThrowEx(L"cannot carry the store import %s over to the undo record", markup);
        listed.push_back(markup);
        if (type == kImportedCert) failedImports.push_back(WideToUtf8(now.GetAttribute(L"certHash")));
    }
}

void KeltoIIS::RemoveWhatFailedRunMade() noexcept {
    // An import no record came to name (the run failed or was killed before).
    SettleStoreImports();
    try {
        if (failedImports.empty()) return;
        const std::vector<std::string> thumbprints = std::move(failedImports);
        failedImports.clear();
        CXmlDocument doc;
        LoadBackupRecord(doc, false);
        std::vector<platform::PfxImported> imported;
        std::map<std::string, std::vector<OwnEntry>> files;
        ReadImports(doc, thumbprints, imported, files);
        InitAppHost();
        RemoveImportedCerts(imported, files);
        // What went from the store leaves the record; what stays (bound
        // meanwhile, or changed) is still the undo's to judge.
        doc.ResetCurrent();
        while (doc.FindElement(L"operate")) {
            const std::wstring type = doc.GetAttribute(L"type");
            if (type != kImportedCert && type != kImportedFile) continue;
            const std::wstring hash = doc.GetAttribute(L"certHash");
            if (std::find(thumbprints.begin(), thumbprints.end(), WideToUtf8(hash)) == thumbprints.end()) continue;
            if (!CCertStoreTool::FindCertByThumbprint(L"MY", hash)) doc.RemoveElement();
        }
        ReplaceSecretFileAtomic(WideToUtf8(BackupXmlPath()), WideToUtf8(doc.GetDocumentText()));
    } catch (const std::exception& e) {
        LogWarnW(L"KeltoIIS, the store entry of a failed run stays for the undo: %s", GetExceptionText(e));
    }
}

UndoOutcome KeltoIIS::RestoreWeb() {
    UndoOutcome outcome = UndoOutcome::Undone;
    try {
        LogTraceW(L"%s", L"KeltoIIS::RestoreWeb");
        const std::unique_ptr<platform::NamedLock> lock = TakeDeploymentLock();
        LogTraceW(L"%s", L"KeltoIIS::RestoreWeb");
        ClearVerifyLeftovers();
        SettleStoreImports();
        // The store as it is now, read under the lock: the repair of an
        // interrupted run may have put its files back since this object
        // opened it, and a commit over a stale view is refused.
        InitAppHost();
        if (lastResult < 0 || !sitesCollection) ThrowEx(kTextInitFailedUndo);

        // Everything is read before anything changes.
        CXmlDocument doc;
        LoadBackupRecord(doc, false);
        struct Saved {
            std::wstring site, ipAddr, port, siteAddr, certHash;
        };
        std::vector<Saved> sites;
        std::vector<platform::SslCertBinding> sslSaved;
        std::vector<platform::PfxImported> imported;
        std::map<std::string, std::vector<OwnEntry>> importedFiles;
        bool isIisRecord = false;
        bool anyEntry = false;
        bool anyImport = false;
        while (doc.FindElement(L"operate")) {
            anyEntry = true;
            const std::wstring type = doc.GetAttribute(L"type");
            if (type == L"backupSite") {
                sites.push_back({doc.GetAttribute(L"site"), doc.GetAttribute(L"ipAddr"), doc.GetAttribute(L"port"),
                                 doc.GetAttribute(L"siteAddr"), doc.GetAttribute(L"certHash")});
            } else if (type == kIisRecord) {
                isIisRecord = true;
            } else if (type == kImportedCert || type == kImportedFile) {
                anyImport = true;
            } else if (type == L"backupSslCert") {
                platform::SslCertBinding b;
                b.ipPort = WideToUtf8(doc.GetAttribute(L"ipPort"));
                b.certHash = WideToUtf8(doc.GetAttribute(L"certHash"));
                b.appId = WideToUtf8(doc.GetAttribute(L"appId"));
                b.certStoreName = WideToUtf8(doc.GetAttribute(L"certStoreName"));
                sslSaved.push_back(b);
            }
        }
        if (anyImport) ReadImports(doc, {}, imported, importedFiles);
        // No deployment has succeeded here (or the runs since were taken
        // back): there is nothing to undo.
        if (!anyEntry) {
            LogInfoW(L"KeltoIIS::RestoreWeb, %s records no deployment; nothing to undo", BackupXmlPath());
            outcome = UndoOutcome::NothingToUndo;
            ThrowSucceed();
        }
        // Only what failed runs imported since the last success (or since none):
        // the bindings are as they were, and the imports go.
        if (!isIisRecord && sites.empty() && sslSaved.empty() && !imported.empty()) {
            RemoveImportedCerts(imported, importedFiles);
            LogInfoW(L"KeltoIIS::RestoreWeb, %s records only the store entries of failed runs; they are removed",
                     BackupXmlPath());
            ThrowSucceed();
        }
        // Without IIS's record the bindings would be removed and none put back.
        if (!isIisRecord) {
            ThrowEx(L"%s holds no backup of IIS's bindings; nothing was restored", BackupXmlPath());
        }

        DeleteAllHttpsBindings();
        for (const Saved& s : sites) {
            CreateNewHttpsSite(s.site, s.ipAddr, s.port, s.siteAddr);
        }
        Commit();

        // The SSL table's entries on the HTTPS port become what they were.
        std::vector<platform::SslCertBinding> now;
        const platform::SslCertResult listed = platform::ListSslCertBindings(&now);
        if (!listed.ok()) ThrowEx(L"%s", Utf8ToWide(listed.message));
        for (const platform::SslCertBinding& e : now) {
            if (PortOf(e.ipPort) != std::to_string(Run().httpsPort)) continue;
            const platform::SslCertResult d = platform::DeleteSslCertBinding(e.ipPort);
            if (!d.ok()) ThrowEx(L"%s", Utf8ToWide(d.message));
        }
        for (const platform::SslCertBinding& e : sslSaved) {
            LogInfoW(L"BindCertToIpPort add param is %s", Utf8ToWide(e.ipPort));
            const platform::SslCertResult a = platform::AddSslCertBinding(e);
            if (!a.ok()) ThrowEx(L"the certificate cannot be bound to %s again: %s", Utf8ToWide(e.ipPort),
                                 Utf8ToWide(a.message));
        }
        RemoveImportedCerts(imported, importedFiles);

        LogTraceW(L"%s", L"KeltoBase::ApplyConfig");
        StopWebService();
        StartWebService();
        std::wstring recorded;
        bool running = false;
        if (ReadDeploymentRecord(recorded, running) && running) MarkDeployment(false);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
    return outcome;
}

void KeltoIIS::RemoveImportedCerts(const std::vector<platform::PfxImported>& imported,
                                   const std::map<std::string, std::vector<OwnEntry>>& made) {
    if (imported.empty()) return;
    // Whatever still names a certificate after the undo: the SSL table on
    // every port, and the bindings of every site, started or not.
    std::vector<std::string> inUse;
    if (!ThumbprintsInUse(inUse)) {
        LogWarnW(L"KeltoIIS, the imported certificate stays in the store: what binds it cannot be read");
        return;
    }
    for (const platform::PfxImported& entry : imported) {
        const bool used = std::any_of(inUse.begin(), inUse.end(), [&](const std::string& hash) {
            return EqualsNoCase(Utf8ToWide(hash), Utf8ToWide(entry.thumbprint));
        });
        if (entry.thumbprint.empty() || used) {
            LogInfoW(L"KeltoIIS, certificate %s is still bound and stays in the store", Utf8ToWide(entry.thumbprint));
            continue;
        }
        const auto files = made.find(entry.thumbprint);
        if (files == made.end() || files->second.empty()) {
            LogWarnW(L"KeltoIIS, the record does not tell the store entry %s as made by this run; left alone",
                     Utf8ToWide(entry.thumbprint));
            continue;
        }
        // The entry goes whole or not at all; the certificate first: an
        // entry is found by its certificate.
        if (!std::all_of(files->second.begin(), files->second.end(), StillOurs)) {
            LogWarnW(L"KeltoIIS, the store entry %s changed since it was imported; left alone",
                     Utf8ToWide(entry.thumbprint));
            continue;
        }
        for (const OwnEntry& file : files->second) RemoveIfOurs(file);
    }
}

void KeltoIIS::StopWebService() {
    try {
        LogTraceW(L"%s", L"KeltoIIS::StopWebService");
        const int r = platform::IisReset(platform::IisResetCommand::Stop, std::chrono::milliseconds(kIisResetWaitMs));
        if (r != 0) {
            LogErrorW(L"iisreset /stop failed: %s", Utf8ToWide(std::strerror(r)));
            ThrowEx(L"IIS could not be stopped (service %s): %s", Utf8ToWide(platform::kIisServiceName),
                    Utf8ToWide(std::strerror(r)));
        }
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoIIS::StartWebService() {
    try {
        LogTraceW(L"%s", L"KeltoIIS::StartWebService");
        const int r = platform::IisReset(platform::IisResetCommand::Start, std::chrono::milliseconds(kIisResetWaitMs));
        if (r != 0) {
            LogErrorW(L"iisreset /start failed: %s", Utf8ToWide(std::strerror(r)));
            ThrowEx(L"IIS did not start (service %s): %s", Utf8ToWide(platform::kIisServiceName),
                    Utf8ToWide(std::strerror(r)));
        }
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}
