#pragma once
// Settings with built-in defaults. When ${VANTREO_ROOT}/etc/vantreo/Settings.xml
// exists, an element of that name under its <settings> root overrides the
// default with its text:
//
//   <settings>
//     <gatewayUrl>https://ca-gateway.example:8443/</gatewayUrl>
//     <keyPassPhrase>...</keyPassPhrase>
//     <feedbackUrl>https://feedback.example/ReceiveFeedbackServer</feedbackUrl>
//   </settings>
//
// An empty <feedbackUrl/> turns usage reports and feedback off.
//
// The file is read on every call, so a change applies to the next deployment;
// what a deployment uses is read once, as a DeploymentSettings.
// The key pass phrase is a secret: it never goes to the log.
#include <map>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const wchar_t* DEFAULT_GATEWAY_URL = L"https://gateway.test:8443/";
inline constexpr const wchar_t* DEFAULT_KEY_PASS_PHRASE = L"brelqatuv";
inline constexpr const wchar_t* DEFAULT_FEEDBACK_URL = L"https://feedback.test:8443/ReceiveFeedbackServer";
inline constexpr double DEFAULT_DEFER_LIMIT_DAYS = 7;
inline constexpr long DEFAULT_DEPLOY_LOCK_WAIT_SECONDS = 900;

class Settings {
public:
    static std::string FilePath();
    // The text of the named element; defaultValue when the file, the element
    // or its text is missing or empty.
    static std::wstring Read(std::wstring_view name, const std::wstring& defaultValue);
    // The non-empty texts of the named elements (with keepEmpty, the empty
    // ones too), from one reading of the file: values that belong together
    // cannot come from two versions of it.
    static std::map<std::wstring, std::wstring, std::less<>> ReadValues(const std::vector<std::wstring>& names,
                                                                        bool keepEmpty = false);
    // text read as a number of the setting called name; defaultValue when it
    // is empty or not a number in [minValue, maxValue].
    static double ParseNumber(std::wstring_view name, const std::wstring& text, double defaultValue,
                              double minValue, double maxValue);

    // A number setting; defaultValue when it is missing or not a number in
    // [minValue, maxValue].
    static double ReadNumber(std::wstring_view name, double defaultValue, double minValue, double maxValue);

    // The certificate-authority gateway endpoint.
    static std::wstring GatewayUrl();
    // Protects the client key and every private key, PKCS#12 file and
    // keystore the programs write.
    static std::wstring KeyPassPhrase();

    // Longest a download (update information, update package) may take, in
    // seconds, and the most bytes it may bring.
    static long DownloadTimeLimitSeconds();
    static long long DownloadSizeLimitBytes();
    // Where feedback messages and usage counts are posted; an empty
    // <feedbackUrl/> gives "" (nothing is sent).
    static std::wstring FeedbackUrl();
};
