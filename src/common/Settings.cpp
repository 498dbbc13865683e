/*
 * Reads settings from an XML file under the machine root and falls back to built-in defaults.
 * ReadValues parses the file once per call and looks up each name directly under the settings
 * root. The typed accessors go through Read or ReadNumber, so each of them parses the file again.
 * Numbers are checked against a range before they are used.
 */
#include "common/Settings.h"

#include <sys/stat.h>

#include <cmath>
#include <cwchar>

#include "common/RunLog.h"
#include "common/XmlDocument.h"
#include "platform/MachineRoot.h"

std::string Settings::FilePath() {
    return platform::MachinePath("etc/vantreo/Settings.xml");
}

std::map<std::wstring, std::wstring, std::less<>> Settings::ReadValues(const std::vector<std::wstring>& names,
                                                                bool keepEmpty) {
    std::map<std::wstring, std::wstring, std::less<>> values;
    const std::string path = FilePath();
    struct stat st;
    // A missing file is not an error: the empty map makes every caller use its default, and a
    // malformed file below is logged and treated the same way.
    if (stat(path.c_str(), &st) != 0) return values;
    CXmlDocument doc;
    if (!doc.LoadFile(std::string_view(path))) {
        LogWarn("Settings, %s is not well-formed; built-in settings apply", path);
        return values;
    }
    for (const std::wstring& name : names) {
        // Each name is searched from the document's start, so names may come in any order and a
        // missing one does not move the position for the next.
        doc.Reset();
        if (!doc.FindElement(L"settings") || !doc.EnterElement() || !doc.FindElement(name)) continue;
        std::wstring value = doc.GetText();
        if (keepEmpty || !value.empty()) values[name] = std::move(value);
    }
    return values;
}

std::wstring Settings::Read(std::wstring_view name, const std::wstring& defaultValue) {
    const auto values = ReadValues({std::wstring(name)});
    // Lookup by wstring_view works because the map uses the transparent std::less<>.
    const auto found = values.find(name);
    return found == values.end() ? defaultValue : found->second;
}

std::wstring Settings::GatewayUrl() {
    return Read(L"gatewayUrl", DEFAULT_GATEWAY_URL);
}

std::wstring Settings::KeyPassPhrase() {
    return Read(L"keyPassPhrase", DEFAULT_KEY_PASS_PHRASE);
}

double Settings::ReadNumber(std::wstring_view name, double defaultValue, double minValue, double maxValue) {
    return ParseNumber(name, Read(name, L""), defaultValue, minValue, maxValue);
}

double Settings::ParseNumber(std::wstring_view name, const std::wstring& text, double defaultValue, double minValue,
                             double maxValue) {
    if (text.empty()) return defaultValue;
    wchar_t* end = nullptr;
    const double value = std::wcstod(text.c_str(), &end);
    while (end && (*end == L' ' || *end == L'\t' || *end == L'\n' || *end == L'\r')) ++end;
    // NaN and infinity are refused even when the range would admit them; with a range of 1 to
    // 86400, both "0" and "1e9" fall back to the default and are logged.
    if (!end || *end != L'\0' || !std::isfinite(value) || value < minValue || value > maxValue) {
        LogWarnW(L"Settings, %s is not a number from %s to %s; the built-in value applies", std::wstring(name),
                 std::to_wstring(minValue), std::to_wstring(maxValue));
        return defaultValue;
    }
    return value;
}

long Settings::DownloadTimeLimitSeconds() {
    // The fraction is cut off, so 90.7 gives 90 seconds.
    return static_cast<long>(ReadNumber(L"downloadTimeLimitSeconds", 1800, 1, 86400));
}

long long Settings::DownloadSizeLimitBytes() {
    // The default is 536870912 bytes, which is 512 MiB.
    return static_cast<long long>(ReadNumber(L"downloadSizeLimitBytes", 512.0 * 1024 * 1024, 1, 1e12));
}

std::wstring Settings::FeedbackUrl() {
    // Present but empty turns reporting off, so the built-in address is only
    // for a file that does not name the element at all.
    const auto values = ReadValues({L"feedbackUrl"}, true);
    const auto found = values.find(L"feedbackUrl");
    return found == values.end() ? DEFAULT_FEEDBACK_URL : found->second;
}
