#pragma once
// The update information published on the update host: an XML document that
// names the newest version of each program file with a description per
// language:
//
//   <config>
//     <file name="Vantreo.exe">
//       <version num="1.0.2.3">
//         <desp-en><![CDATA[...]]></desp-en>
//         <desp-cn>...</desp-cn>
//       </version>
//     </file>
//   </config>
#include <string>

// The program entry looked up in the update information.
inline constexpr const wchar_t* kUpdateInfoEntryName = L"Vantreo.exe";

class UpdateComm {
public:
    // Downloads the document at url and reads the version and description of
    // the file element named entryName (the last file element when none is),
    // the description from the child of "version" named descriptionName.
    // Every failure throws "UpdateComm::GetVerInfo".
    static void GetVerInfo(const std::wstring& url, const std::wstring& entryName, const std::wstring& descriptionName,
                           std::wstring& newVersion, std::wstring& description);
};

// The result of a version check, kept by the main window and the version window.
struct VersionCheckResult {
    bool hasNewVersion = false;
    std::wstring newVersion;
    std::wstring currentVersion;
    std::wstring description;
};

// The version rule: a newer version exists when it compares greater.
bool IsNewerVersion(const std::wstring& newVersion, const std::wstring& currentVersion);
