// The store import as every file we write: noted in this program's record of
// what it writes before it is made, and settled once no undo record is to
// name it. A run killed between the import and the record write that names
// it leaves the entry known as ours, and the next run or undo takes it out.
#include <algorithm>
#include <map>

#include "common/ExceptionEx.h"
#include "common/HostNameCompare.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/WrittenFiles.h"
#include "deploy/iis/IisAddress.h"
#include "deploy/iis/KeltoIIS.h"

namespace {

constexpr const char* kStoreName = "MY";
constexpr const char* kCertSuffix = ".cer";
constexpr const char* kKeySuffix = ".key";

// The folder of the store the imports go to, ending with "/" (made when
// missing: the import makes it all the same).
std::string StoreFolder(bool create) {
    const std::unique_ptr<platform::CertStore> store = platform::CertStore::Open(kStoreName, !create);
    return (store ? store->GetPath() : platform::CertStoreRootPath() + "/" + kStoreName) + "/";
}

bool Listed(const std::vector<std::string>& list, const std::string& thumbprint) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& t) { return EqualsNoCase(Utf8ToWide(t), Utf8ToWide(thumbprint)); });
}

// The thumbprints of the store imports an undo record lists.
void RecordedImports(CXmlDocument& doc, std::vector<std::string>& thumbprints) {
    doc.ResetCurrent();
    while (doc.FindElement(L"operate")) {
        if (doc.GetAttribute(L"type") == KeltoIIS::kImportedCertRecord) {
            thumbprints.push_back(WideToUtf8(doc.GetAttribute(L"certHash")));
        }
    }
    doc.ResetCurrent();
}

}  // namespace

bool KeltoIIS::NoteStoreImport(const platform::PfxImported& planned) {
    const std::string folder = StoreFolder(true);
    return WrittenFiles(WideToUtf8(WrittenFilesPath()))
        .Note({WrittenFile{WrittenFile::Kind::File, folder + planned.thumbprint + kCertSuffix, planned.digests.cert},
               WrittenFile{WrittenFile::Kind::File, folder + planned.thumbprint + kKeySuffix, planned.digests.key}});
}

void KeltoIIS::ForgetStoreImport(const std::string& thumbprint) {
    if (thumbprint.empty()) return;
    const std::string folder = StoreFolder(false);
    if (!WrittenFiles(WideToUtf8(WrittenFilesPath()))
             .Forget({folder + thumbprint + kCertSuffix, folder + thumbprint + kKeySuffix})) {
        LogWarnW(L"KeltoIIS, the store import %s stays noted; the next run settles it", Utf8ToWide(thumbprint));
    }
}

void KeltoIIS::SettleStoreImports() noexcept {
    try {
        WrittenFiles written(WideToUtf8(WrittenFilesPath()));
        std::vector<WrittenFile> entries;
        if (!written.Load(entries)) return;
        const std::unique_ptr<platform::CertStore> store = platform::CertStore::Open(kStoreName, true);
        const std::string folder = StoreFolder(false);
        // The digests each noted import gives its files, by thumbprint.
        std::map<std::string, platform::CertStore::EntryDigests> noted;
        for (const WrittenFile& w : entries) {
            if (w.kind != WrittenFile::Kind::File || w.path.size() <= folder.size() + 4 ||
                w.path.compare(0, folder.size(), folder) != 0) {
                continue;
            }
            const std::string name = w.path.substr(folder.size());
            const std::string thumbprint = name.substr(0, name.size() - 4);
            if (name.compare(name.size() - 4, 4, kCertSuffix) == 0) noted[thumbprint].cert = w.digest;
            if (name.compare(name.size() - 4, 4, kKeySuffix) == 0) noted[thumbprint].key = w.digest;
        }
        if (noted.empty()) return;

        // An import the undo record names is that record's to judge (the
        // record a failed run puts back carries its import over).
        std::vector<std::string> recorded;
        CXmlDocument doc;
        LoadBackupRecord(doc, false);
        RecordedImports(doc, recorded);
        InitAppHost();
        std::vector<std::string> inUse;
        const bool inUseKnown = ThumbprintsInUse(inUse);

        std::vector<std::string> settled;
        for (const auto& [thumbprint, digests] : noted) {
            const std::wstring shown = Utf8ToWide(thumbprint);
            platform::CertStore::EntryDigests now;
            if (!Listed(recorded, thumbprint) && store) {
                if (!store->Digests(thumbprint, &now)) {
                    LogWarnW(L"KeltoIIS, the store entry %s cannot be read; it stays noted", shown);
                    continue;
                }
                const bool present = !now.cert.empty() || !now.key.empty();
                // A file that holds other than the import wrote is not ours.
                const bool asWritten =
                    (now.cert.empty() || now.cert == digests.cert) && (now.key.empty() || now.key == digests.key);
                if (present && asWritten) {
                    if (!inUseKnown || Listed(inUse, thumbprint)) {
                        LogWarnW(L"KeltoIIS, the store entry %s an interrupted run imported is %s; it stays", shown,
                                 inUseKnown ? L"bound" : L"perhaps bound (the bindings cannot be read)");
                        continue;
                    }
                    const platform::CertStore::RemoveResult r = store->Remove(thumbprint, now);
                    if (r == platform::CertStore::RemoveResult::Failed) {
                        LogWarnW(L"KeltoIIS, the store entry %s an interrupted run imported cannot be removed", shown);
                        continue;
                    }
                    if (r == platform::CertStore::RemoveResult::Removed) {
                        LogInfoW(L"KeltoIIS, removed the store entry %s a run imported before its undo record named it",
                                 shown);
                    }
                } else if (present) {
                    LogInfoW(L"KeltoIIS, the store entry %s is not as the import wrote it; left alone", shown);
                }
            }
            settled.push_back(folder + thumbprint + kCertSuffix);
            settled.push_back(folder + thumbprint + kKeySuffix);
        }
        written.Forget(settled);
    } catch (const std::exception& e) {
        LogWarnW(L"KeltoIIS, the noted store imports stay for the next run: %s", GetExceptionText(e));
    }
}

bool KeltoIIS::ThumbprintsInUse(std::vector<std::string>& inUse) {
    inUse.clear();
    std::vector<platform::SslCertBinding> table;
    const platform::SslCertResult listed = platform::ListSslCertBindings(&table);
    if (!listed.ok()) {
        LogWarnW(L"KeltoIIS, the SSL table cannot be read: %s", Utf8ToWide(listed.message));
        return false;
    }
    for (const platform::SslCertBinding& e : table) inUse.push_back(e.certHash);
    std::uint32_t count = 0;
    if (!sitesCollection || iis::Failed(sitesCollection->get_Count(&count))) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        platform::AppHostElementPtr site;
        if (iis::Failed(sitesCollection->get_Item(i, &site))) return false;
        std::vector<IISBindingRecord> bindings;
        ParseBingdings(site, bindings, L"", L"");
        for (const IISBindingRecord& b : bindings) inUse.push_back(WideToUtf8(b.certificateHash));
    }
    return true;
}
