#pragma once
// Usage counts for the maker's feedback endpoint: once per installed version
// the product name and version (install statistics), and how often an action
// was used (action report). One client object sends one message; a failed
// send answers false. The log hears when the endpoint starts failing and when
// it answers again, not of every failure in between. An empty address sends
// nothing.
//
// Config/User.xml beside the program remembers the product name and version
// last confirmed by the endpoint, so the install statistics go out again only
// after another version was installed.
#include <map>
#include <memory>
#include <string>

class CXmlDocument;

class UsageStatClient {
public:
    explicit UsageStatClient(std::wstring url);
    ~UsageStatClient();
    UsageStatClient(const UsageStatClient&) = delete;
    UsageStatClient& operator=(const UsageStatClient&) = delete;

    // The install statistics when they are due; true also when nothing was due.
    bool SendUserStat();
    // Reports `count` uses of `action`. Resetting the count is the caller's
    // business, and only when this answers true.
    bool SendUserAction(int count, const std::string& action);

    // Prepares the state file and puts "product" and "version" (UTF-8) into
    // info when they differ from what it holds; false when the file has no
    // product record.
    bool CollectProductInfo(std::map<std::string, std::string>& info);
    const std::wstring& StateFilePath() const { return m_stateFilePath; }

private:
    void Init();
    void CreateUserXml();
    void SaveProductInfo();
    void GoToConfig();
    bool Send(const std::string& request, const std::string& expectedType);

    std::wstring m_version;
    std::wstring m_productName;
    std::wstring m_stateFilePath;
    std::unique_ptr<CXmlDocument> m_stateDocument;
    std::wstring m_url;
};
