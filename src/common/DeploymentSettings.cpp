/*
 * Fills a DeploymentSettings from one Settings::ReadValues call over its four names. Each field
 * starts from the struct's built-in value, so anything Settings.xml lacks keeps that value.
 */
#include "common/DeploymentSettings.h"

namespace {

std::wstring ValueOr(const std::map<std::wstring, std::wstring, std::less<>>& values, const wchar_t* name,
                     const std::wstring& defaultValue) {
    // The transparent std::less<> lets the map be searched with a wstring_view, without building a
    // wstring.
    const auto found = values.find(std::wstring_view(name));
    return found == values.end() ? defaultValue : found->second;
}

}  // namespace

DeploymentSettings DeploymentSettings::Read() {
    const auto values =
        Settings::ReadValues({L"gatewayUrl", L"keyPassPhrase", L"deferLimitDays", L"deployLockWaitSeconds"});
    DeploymentSettings s;
    s.gatewayUrl = ValueOr(values, L"gatewayUrl", s.gatewayUrl);
    s.keyPassPhrase = ValueOr(values, L"keyPassPhrase", s.keyPassPhrase);
    // An absent number reaches ParseNumber as an empty text, together with the built-in value and
    // the bounds 0 to 365 days.
    s.deferLimitDays =
        Settings::ParseNumber(L"deferLimitDays", ValueOr(values, L"deferLimitDays", L""), s.deferLimitDays, 0, 365);
    s.deployLockWaitSeconds = static_cast<long>(Settings::ParseNumber(
        L"deployLockWaitSeconds", ValueOr(values, L"deployLockWaitSeconds", L""),
        static_cast<double>(s.deployLockWaitSeconds), 0, 86400));
    return s;
}
