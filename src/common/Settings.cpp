#include "common/Settings.h"

#include <sys/stat.h>

#include "common/RunLog.h"
#include "common/XmlDocument.h"
#include "platform/MachineRoot.h"

std::string Settings::FilePath() {
    return platform::MachinePath("etc/vantreo/Settings.xml");
}

std::wstring Settings::Read(std::wstring_view name, const std::wstring& defaultValue) {
    const std::string path = FilePath();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return defaultValue;
    CXmlDocument doc;
    if (!doc.LoadFile(std::string_view(path))) {
        LogWarn("Settings, %s is not well-formed; built-in settings apply", path);
        return defaultValue;
    }
    doc.Reset();
    if (!doc.FindElement(L"settings") || !doc.EnterElement() || !doc.FindElement(name)) return defaultValue;
    std::wstring value = doc.GetText();
    return value.empty() ? defaultValue : value;
}

std::wstring Settings::GatewayUrl() {
    return Read(L"gatewayUrl", DEFAULT_GATEWAY_URL);
}

std::wstring Settings::KeyPassPhrase() {
    return Read(L"keyPassPhrase", DEFAULT_KEY_PASS_PHRASE);
}

std::wstring Settings::FeedbackUrl() {
    return Read(L"feedbackUrl", DEFAULT_FEEDBACK_URL);
}
