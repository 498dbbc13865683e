/*
 * Keeps the SSL certificate bindings, keyed by ip:port, in one text file under the machine root.
 * Add and delete take a named lock, read the whole table, edit it in memory and write it back
 * through AtomicReplaceFile, all while holding the lock. Each line holds four whitespace-separated
 * fields that are checked strictly, and one bad line fails the whole call. Errors come back as
 * Win32 codes with messages in the binding tool's form. Listing reads the file without taking the
 * lock.
 */
#include "platform/HttpSslBindings.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <sstream>

#include "platform/AtomicReplace.h"
#include "platform/FileRead.h"
#include "platform/HResult.h"
#include "platform/MachineRoot.h"
#include "platform/NamedLock.h"

namespace platform {
namespace {

// The table is capped at 16 MiB (16 << 20 = 16777216 bytes). A larger file is refused as invalid
// data.
constexpr std::size_t kMaxTableBytes = 16u << 20;
// After ten seconds of waiting, a change gives up with ERROR_LOCK_VIOLATION.
constexpr std::chrono::seconds kLockWait{10};
constexpr const char* kTableLock = "HttpSslBindings";
constexpr const char* kTableHeader = "# ip:port certificate-hash application-id certificate-store\n";

std::string Lower(std::string text) {
    // Each char is cast to unsigned char first, because passing tolower a negative char is
    // undefined.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool IsHex(std::string_view text) {
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// 40 hex digits: the length of a SHA-1 thumbprint in hex.
bool IsCertHash(std::string_view text) { return text.size() == 40 && IsHex(text); }

bool IsAppId(std::string_view text) {
    // Accepts a braced GUID form such as {12345678-1234-1234-1234-123456789abc}: 38 characters,
    // with dashes at body offsets 8, 13, 18 and 23 and hex digits everywhere else.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    std::string_view body = text.substr(1, 36);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? body[i] != '-' : !std::isxdigit(static_cast<unsigned char>(body[i]))) return false;
    }
    return true;
}

bool IsStoreName(std::string_view text) {
    // Takes 1 to 64 letters, digits, '_', '-' or '.'. Since no whitespace is allowed, the name
    // stays a single field when the table is read back.
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

// The message the tool prints for an error code.
std::string ErrorText(std::uint32_t error) {
    switch (error) {
        case win32::ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
        case win32::ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
        case win32::ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
        case win32::ERROR_INVALID_DATA: return "The data is invalid.";
        case win32::ERROR_ACCESS_DENIED: return "Access is denied.";
        case win32::ERROR_LOCK_VIOLATION: return "The process cannot access the file because another process has locked a portion of the file.";
        default: return "The operation failed.";
    }
}

SslCertResult Failure(const char* action, std::uint32_t error, const std::string& detail = {}) {
    // For example, Failure("add", 183) gives "SSL Certificate add failed, Error: 183" and then
    // "Cannot create a file when that file already exists."
    SslCertResult result;
    result.error = error;
    result.message = std::string("SSL Certificate ") + action + " failed, Error: " + std::to_string(error) + "\n" +
                     ErrorText(error);
    if (!detail.empty()) result.message += "\n" + detail;
    return result;
}

SslCertResult ErrnoFailure(const char* action, const std::string& what, int error) {
    return Failure(action, Win32ErrorFromErrno(error),
                   what + " " + SslBindingTablePath() + ": " + std::strerror(error));
}

// Reads the table; a line that is not a binding makes the whole table
// unusable rather than silently dropping bindings.
SslCertResult ReadTable(const char* action, std::vector<SslCertBinding>& bindings) {
    bindings.clear();
    const std::string path = SslBindingTablePath();
    std::string bytes;
    errno = 0;
    if (!ReadWholeFile(path, bytes, kMaxTableBytes)) {
        // A missing table counts as an empty one, so the first add creates it.
        if (errno == ENOENT) return {};
        // ReadWholeFile can fail without setting errno when the path is not a regular file or
        // exceeds the limit. errno was cleared above so that this case can be told apart.
        if (errno == 0) return Failure(action, win32::ERROR_INVALID_DATA, "The binding table " + path + " is not a file or too large");
        return ErrnoFailure(action, "Cannot read the binding table", errno);
    }
    std::istringstream lines(bytes);
    std::string line;
    // The count includes blank and comment lines, so the line reported in a damage message matches
    // the file.
    for (std::size_t number = 1; std::getline(lines, line); ++number) {
        // A trailing carriage return is stripped so that a table saved with CRLF endings still
        // parses.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        std::istringstream fields(line);
        SslCertBinding binding;
        std::string extra;
        fields >> binding.ipPort >> binding.certHash >> binding.appId >> binding.certStoreName;
        // An empty store name means fewer than four fields were found, and a successful fifth read
        // means too many.
        const bool complete = !binding.certStoreName.empty() && !(fields >> extra);
        const auto ipPort = CanonicalIpPort(binding.ipPort);
        if (!complete || !ipPort || !IsCertHash(binding.certHash) || !IsAppId(binding.appId) ||
            !IsStoreName(binding.certStoreName))
            return Failure(action, win32::ERROR_INVALID_DATA,
                           "The binding table " + path + " is damaged at line " + std::to_string(number));
        // A table edited by hand still compares in canonical form.
        binding.ipPort = *ipPort;
        bindings.push_back(std::move(binding));
    }
    return {};
}

SslCertResult WriteTable(const char* action, const std::vector<SslCertBinding>& bindings) {
    const std::string path = SslBindingTablePath();
    // Only the header and the bindings are written, so comment lines added by hand are lost on the
    // first change.
    std::string text = kTableHeader;
    for (const auto& b : bindings)
        text += b.ipPort + ' ' + b.certHash + ' ' + b.appId + ' ' + b.certStoreName + '\n';
    // For example, ".../etc/httpsys/sslbindings" gives the folder ".../etc/httpsys". Its parent is
    // made first, then the folder itself. Their results are ignored, and the replace reports any
    // folder that is still missing.
    const std::string folder = path.substr(0, path.rfind('/'));
    mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    if (ReplaceFailure failure = AtomicReplaceFile(path, text, 0644, ReplaceMode::KeepExisting))
        return ErrnoFailure(action, std::string("Cannot write (") + failure.step + ") the binding table", failure.error);
    return {};
}

std::unique_ptr<NamedLock> LockTable(const char* action, SslCertResult& result) {
    int error = 0;
    std::string why;
    auto lock = NamedLock::Acquire(kTableLock, kLockWait, &error, &why);
    // A timeout is reported with no detail, a failure with no reason text gets the errno message
    // and the table path, and otherwise the reason is added. A null lock always comes back with
    // `result` set.
    if (!lock)
        result = error == ETIMEDOUT ? Failure(action, win32::ERROR_LOCK_VIOLATION)
                 : why.empty()      ? ErrnoFailure(action, "Cannot lock the binding table", error)
                                    : Failure(action, Win32ErrorFromErrno(error), "Cannot lock the binding table: " + why);
    return lock;
}

}  // namespace

// The file lives at etc/httpsys/sslbindings under the machine root.
std::string SslBindingTablePath() { return MachinePath("etc/httpsys/sslbindings"); }

std::optional<std::string> CanonicalIpPort(std::string_view ipPort) {
    // The last colon splits off the port, so an IPv6 address has to be bracketed. An unbracketed
    // "::1:443" is tried as IPv4 and rejected.
    const std::size_t colon = ipPort.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view address = ipPort.substr(0, colon);
    std::string_view portText = ipPort.substr(colon + 1);
    unsigned port = 0;
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535)
        return std::nullopt;
    const bool bracketed = address.size() > 2 && address.front() == '[' && address.back() == ']';
    const int family = bracketed ? AF_INET6 : AF_INET;
    if (bracketed) address = address.substr(1, address.size() - 2);
    const std::string text(address);
    unsigned char raw[16];
    char canonical[INET6_ADDRSTRLEN];
    // Parsing and printing the address back gives a single spelling for each one, so
    // "[0:0::1]:443" and "[::1]:443" both come out as "[::1]:443".
    if (inet_pton(family, text.c_str(), raw) != 1 || !inet_ntop(family, raw, canonical, sizeof canonical))
        return std::nullopt;
    return bracketed ? "[" + std::string(canonical) + "]:" + std::to_string(port)
                     : std::string(canonical) + ":" + std::to_string(port);
}

SslCertResult AddSslCertBinding(const SslCertBinding& binding) {
    constexpr const char* action = "add";
    const auto ipPort = CanonicalIpPort(binding.ipPort);
    // Every field is checked before the lock is taken, so bad input never waits on it.
    if (!ipPort) return Failure(action, win32::ERROR_INVALID_PARAMETER, "ipport: " + binding.ipPort);
    if (!IsCertHash(binding.certHash))
        return Failure(action, win32::ERROR_INVALID_PARAMETER, "certhash: " + binding.certHash);
    if (!IsAppId(binding.appId)) return Failure(action, win32::ERROR_INVALID_PARAMETER, "appid: " + binding.appId);
    if (!IsStoreName(binding.certStoreName))
        return Failure(action, win32::ERROR_INVALID_PARAMETER, "certstorename: " + binding.certStoreName);

    SslCertResult result;
    auto lock = LockTable(action, result);
    if (!lock) return result;
    std::vector<SslCertBinding> bindings;
    if (result = ReadTable(action, bindings); !result.ok()) return result;
    for (const auto& existing : bindings)
        if (existing.ipPort == *ipPort) return Failure(action, win32::ERROR_ALREADY_EXISTS);
    // The hash is stored in lower case, like the thumbprints made by Sha1Thumbprint, and the
    // application id in upper case.
    bindings.push_back({*ipPort, Lower(binding.certHash), Upper(binding.appId), binding.certStoreName});
    if (result = WriteTable(action, bindings); !result.ok()) return result;
    return {0, "SSL Certificate successfully added"};
}

SslCertResult DeleteSslCertBinding(std::string_view ipPortText) {
    constexpr const char* action = "deletion";
    const auto ipPort = CanonicalIpPort(ipPortText);
    if (!ipPort) return Failure(action, win32::ERROR_INVALID_PARAMETER, "ipport: " + std::string(ipPortText));

    SslCertResult result;
    auto lock = LockTable(action, result);
    if (!lock) return result;
    std::vector<SslCertBinding> bindings;
    if (result = ReadTable(action, bindings); !result.ok()) return result;
    const auto before = bindings.size();
    // Every entry with this ip:port is removed, including duplicates that a hand-edited table
    // might hold.
    std::erase_if(bindings, [&](const SslCertBinding& b) { return b.ipPort == *ipPort; });
    // Nothing matched, so the result is ERROR_FILE_NOT_FOUND (2) and the table is not rewritten.
    if (bindings.size() == before) return Failure(action, win32::ERROR_FILE_NOT_FOUND);
    if (result = WriteTable(action, bindings); !result.ok()) return result;
    return {0, "SSL Certificate successfully deleted"};
}

SslCertResult ListSslCertBindings(std::vector<SslCertBinding>* bindings) {
    std::vector<SslCertBinding> read;
    SslCertResult result = ReadTable("query", read);
    // `bindings` may be null, which only checks that the table reads cleanly. On failure it is
    // left as it was.
    if (result.ok() && bindings) *bindings = std::move(read);
    return result;
}

}  // namespace platform
