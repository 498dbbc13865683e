/*
 * Each function rebuilds its value on every call: the service folder from the machine path,
 * converted leniently to wide text, and both download URLs from the host read from settings.
 */
#include "app/AppConstants.h"

#include "common/Settings.h"
#include "common/Utf8Conv.h"
#include "platform/MachineRoot.h"

std::wstring ServiceDataDir() { return Utf8ToWideLenient(platform::MachinePath("var/lib/kestrane/")); }

std::wstring UpdateHost() { return Settings::Read(L"updateHost", kDefaultUpdateHost); }

std::wstring UpdatePackageUrl() { return L"https://" + UpdateHost() + kUpdatePackagePath; }

std::wstring UpdateInfoUrl() { return L"https://" + UpdateHost() + kUpdateInfoPath; }
