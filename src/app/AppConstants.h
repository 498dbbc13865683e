#pragma once
// The desktop application's fixed names and locations. Machine-wide folders
// are resolved under VANTREO_ROOT on every call, so that a process can be
// pointed at another tree before it starts work; the update host is a setting.
#include <string>

#include "deploy/StateFolder.h"

// The renewal service's own folder, where it is installed and keeps its
// Config/ and RunLog/ (ends with "/").
std::wstring ServiceDataDir();

inline constexpr const wchar_t* kServiceProgramName = L"Kestrane";
inline constexpr const wchar_t* kServiceName = L"kestsvc";
inline constexpr const wchar_t* kProgramName = L"Vantreo";
inline constexpr const wchar_t* kUpdateFolderName = L"Vantreo_tmp";
inline constexpr const wchar_t* kUpdatePackageName = L"Vantreo_tmp.zip";
inline constexpr const wchar_t* kUpdatePackagePath = L"/download/Vantreo.zip";
inline constexpr const wchar_t* kUpdateInfoPath = L"/download/Vantreo.update.xml.txt";

// The update host when Settings.xml names none (element "updateHost").
inline constexpr const wchar_t* kDefaultUpdateHost = L"update.test";
std::wstring UpdateHost();
// "https://" + update host + the path above.
std::wstring UpdatePackageUrl();
std::wstring UpdateInfoUrl();
