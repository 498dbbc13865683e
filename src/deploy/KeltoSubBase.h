#pragma once
// What the configurators of servers with text configurations (Apache httpd,
// nginx) share: the configuration file and its text, the site blocks found in
// it, the map from a block's secondary names to its primary name, and the
// directive edit.
#include <string>
#include <vector>

#include "common/ByteText.h"
#include "deploy/KeltoBase.h"
#include "deploy/KeltoSubBaseTypes.h"

class CreatedEntries;

class KeltoSubBase : public KeltoBase {
public:
    KeltoSubBase();
    ~KeltoSubBase() override;

    // Appends one node per site block of the text, with begin and end set.
    virtual void GetSiteNodesPosRange(const ByteText& text, std::vector<SiteNode>& nodes);
    // Fills name, folder, port, flag and address of each node and records the
    // aliases.
    virtual void GetSiteNodesConfig(std::vector<SiteNode>& nodes);
    // The primary name of an alias; any other name unchanged.
    virtual std::wstring GetMappedSiteAddr(const std::wstring& name);

protected:
    bool AreNamesOfOneSite(const std::wstring& a, const std::wstring& b) override;
    // The certificate folder and the main configuration file.
    std::vector<std::wstring> ServerWritePaths() const override;
    // sslcert/ beside the main configuration file.
    std::wstring CertFolder() const override;
    bool IsAlias(const std::wstring& name) const;
    void GetAliasesOf(const std::wstring& name, std::vector<std::wstring>& aliases) const;
    // See ReplaceOrInsertLineText; patterns and the line are real text and
    // meet the configuration as UTF-8.
    void ReplaceOrInsertLine(ByteText& text, bool firstOnly, const std::wstring& anchorPattern,
                             const std::wstring& existingPattern, const std::wstring& lineText);
    // Appends what `entries` noted since the last call to the undo record.
    static void RecordCreatedEntries(CreatedEntries& entries);

    std::wstring configPath;
    std::vector<SiteNode> siteNodes;
    AliasMap aliasMap;
};
