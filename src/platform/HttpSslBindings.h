#pragma once
// The HTTP server's SSL certificate bindings (what "netsh http add sslcert"
// and "netsh http delete sslcert" change): a table of IP address and port,
// certificate thumbprint, owning application id and certificate store, kept
// in etc/httpsys/sslbindings under the machine root. Every change takes a
// machine-wide lock, reads the table, and writes it whole and atomically.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SslCertBinding {
    std::string ipPort;              // "10.0.0.5:443", "0.0.0.0:443" (all addresses), "[::1]:443"
    std::string certHash;            // SHA-1 thumbprint, 40 hexadecimal digits (kept in lower case,
                                     // as the certificate store names its entries)
    std::string appId;               // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    std::string certStoreName = "MY";
};

// How a change went, as the tool reports it: a Win32 error code (0 on
// success; ERROR_ALREADY_EXISTS, ERROR_FILE_NOT_FOUND, ERROR_INVALID_PARAMETER,
// ERROR_INVALID_DATA for a damaged table, ERROR_LOCK_VIOLATION ...) and the
// message it prints.
struct SslCertResult {
    std::uint32_t error = 0;
    std::string message;
    bool ok() const { return error == 0; }
};

std::string SslBindingTablePath();

// Adds a binding; fails with ERROR_ALREADY_EXISTS when the IP and port are
// bound already.
SslCertResult AddSslCertBinding(const SslCertBinding& binding);
// Removes the binding of an IP and port; ERROR_FILE_NOT_FOUND when there is none.
SslCertResult DeleteSslCertBinding(std::string_view ipPort);
// Every binding, in the order they were added.
SslCertResult ListSslCertBindings(std::vector<SslCertBinding>* bindings);

// The canonical "address:port" form, or nothing for text that is not an
// IPv4 address (or bracketed IPv6 address), a colon and a port 1-65535.
std::optional<std::string> CanonicalIpPort(std::string_view ipPort);

}  // namespace platform
