#pragma once
// The fixed English texts that operations throw and callers compare by content.
// They are quoted exactly as the system has always used them, misspellings
// included, because callers and stored results compare them byte for byte.

inline constexpr const wchar_t* TEXT_SUCCEED = L"succeed";
inline constexpr const wchar_t* TEXT_UNDEFINED = L"undefined";
inline constexpr const wchar_t* TEXT_COMMUNICATION_FAILED = L"communication failed";
inline constexpr const wchar_t* TEXT_WEB_SERVICE_NOT_RUNNING = L"web service is not running.";
inline constexpr const wchar_t* TEXT_PORT_NOT_LISTENING = L"port is not listening.";
inline constexpr const wchar_t* TEXT_TOO_MANY_DOMAINS = L"Too many domain names";
inline constexpr const wchar_t* TEXT_INPUT_SITE_CONFLICT = L"input site addr confilict.";
inline constexpr const wchar_t* TEXT_MULTI_SITE_DIR =
    L"more than one site directory configed, not support user assigned domain name.";
inline constexpr const wchar_t* TEXT_INVALID_SITEADDR_IN_CERT = L"Invalid siteaddr in cert";
inline constexpr const wchar_t* TEXT_NO_WILDCARD = L"Not support wildcard domain name";
inline constexpr const wchar_t* TEXT_HIGH_FREQUENCY = L"high frequency challenge request error";
inline constexpr const wchar_t* TEXT_UNRECOGNIZED_TOKEN =
    L"The server does not recognize an ID/token in the request";
inline constexpr const wchar_t* TEXT_PUBKEY_NOT_EXIST =
    L"The client public key not exist/exceed time limit";
inline constexpr const wchar_t* TEXT_DEFER_CERT_STATE = L"defer cert state";
inline constexpr const wchar_t* TEXT_INVALID_PARAM = L"invalid param";
inline constexpr const wchar_t* TEXT_FAILED = L"failed";
inline constexpr const wchar_t* TEXT_NO_VALID_DOMAIN = L"no valid domain or no valid input domain.";
inline constexpr const wchar_t* TEXT_INVALID_DOMAIN = L"invalid domain.";

#include <string>

// The outcomes a caller tells apart, each standing for one of the texts above.
enum class RunOutcome {
    Succeed,
    CommunicationFailed,
    InputSiteConflict,
    WebServiceNotRunning,
    PortNotListening,
    NoValidDomain,
    InvalidDomain,
    HighFrequency,
    TooManyDomains,
    InvalidSiteAddrInCert,
    NoWildcard,
    Failed,
    Other,  // any other text, shown as a general failure
};

// The outcome a thrown text stands for (compared byte for byte).
RunOutcome OutcomeOf(const std::wstring& text);
// The text an outcome stands for; empty for Other.
const wchar_t* OutcomeText(RunOutcome outcome);

// Logs what failed and where, then throws TEXT_UNDEFINED: the caller shows the
// fixed text, the log keeps the reason.
[[noreturn]] void FailUndefined(const wchar_t* where, const std::wstring& what);
