/*
 * Base for the configurators of text-configured servers, holding the configuration path, the
 * parsed site nodes and the alias map their subclasses fill. Its site-node hooks do nothing here;
 * alias questions go to helpers over aliasMap. The certificate folder is sslcert/ beside the main
 * configuration file, or the web root's certificate folder when no file is set, and the
 * configuration file joins the paths checked before writing.
 */
#include "deploy/KeltoSubBase.h"

#include "common/HostNameCompare.h"

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/CertFiles.h"
#include "deploy/CreatedEntries.h"
#include "deploy/KeltoSubBaseRegex.h"

KeltoSubBase::KeltoSubBase() { LogTraceW(L"KeltoSubBase::KeltoSubBase"); }

KeltoSubBase::~KeltoSubBase() {
    LogTraceW(L"KeltoSubBase::~KeltoSubBase");
    aliasMap.clear();
    siteNodes.clear();
}

// Both hooks are empty here: the base finds no site blocks and fills nothing.
void KeltoSubBase::GetSiteNodesPosRange(const ByteText&, std::vector<SiteNode>&) {}

void KeltoSubBase::GetSiteNodesConfig(std::vector<SiteNode>&) {}

std::wstring KeltoSubBase::GetMappedSiteAddr(const std::wstring& name) {
    return MapToPrimary(aliasMap, name);
}

bool KeltoSubBase::IsAlias(const std::wstring& name) const { return IsAliasIn(aliasMap, name); }

void KeltoSubBase::GetAliasesOf(const std::wstring& name, std::vector<std::wstring>& aliases) const {
    AppendAliasesOf(aliasMap, name, aliases);
}

void KeltoSubBase::ReplaceOrInsertLine(ByteText& text, bool firstOnly, const std::wstring& anchorPattern,
                                       const std::wstring& existingPattern, const std::wstring& lineText) {
    try {
        ReplaceOrInsertLineText(text, firstOnly, WideToUtf8(anchorPattern), WideToUtf8(existingPattern),
                                ByteText::FromReal(lineText));
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

bool KeltoSubBase::AreNamesOfOneSite(const std::wstring& a, const std::wstring& b) {
    return !EqualsNoCase(a, b) && EqualsNoCase(GetMappedSiteAddr(a), GetMappedSiteAddr(b));
}

std::wstring KeltoSubBase::CertFolder() const {
    if (configPath.empty()) return Run().webRoot.empty() ? std::wstring() : Run().webRoot + kServerCertFolder;
    // A relative path is joined to the web root: "conf/nginx.conf" under "/opt/ng/" gives
    // "/opt/ng/conf/sslcert/".
    const std::wstring main = configPath.front() == L'/' ? configPath : Run().webRoot + configPath;
    return main.substr(0, main.rfind(L'/') + 1) + L"sslcert/";
}

std::vector<std::wstring> KeltoSubBase::ServerWritePaths() const {
    std::vector<std::wstring> paths = KeltoBase::ServerWritePaths();
    if (!configPath.empty()) paths.push_back(configPath);
    return paths;
}

void KeltoSubBase::RecordCreatedEntries(CreatedEntries& entries) {
    // With nothing new to record, the backup record is not even loaded.
    if (!entries.HasUnrecorded()) return;
    CXmlDocument doc;
    LoadBackupRecord(doc, false);
    entries.Record(doc, BackupXmlPath());
}
