/*
 * Checks that the certificate lines a VirtualHost gets from included files leave room for a new
 * RSA certificate placed after them. Every included SSLCertificateFile must name a readable
 * certificate with an RSA public key. The included SSLCertificateFile and SSLCertificateKeyFile
 * lines must also be equal in number. Any failure throws, naming a file and line.
 */
#include "deploy/apache/ApacheIncludedCert.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cert/Pemvex.h"
#include "cert/PemvexTypes.h"
#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/Utf8Conv.h"

namespace {

// A certificate file is a few kilobytes; a chain of them a little more.
constexpr std::size_t kMaxCertFileBytes = 1u << 20;

// False when the file cannot be read within 1 MiB, holds no certificate Pemvex can load, or
// carries a key of another type.
bool HasRsaKey(const std::wstring& path) {
    std::string pem;
    if (!ReadFileBytes(path, pem, kMaxCertFileBytes)) return false;
    PemvexInitialize();
    Pemvex pemvex;
    const X509Ptr cert = pemvex.LoadCert(pem);
    const EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    return key && EVP_PKEY_is_a(key, "RSA");
}

}  // namespace

void CheckIncludedCertLines(const ApacheConfTree& tree, const ApacheVirtualHost& host, const std::wstring& root) {
    if (host.includedCertLines.empty()) return;
    int certs = 0, keys = 0;
    for (const auto& [f, k] : host.includedCertLines) {
        const ApacheConfFile& file = tree.files[f];
        const ApacheDirective& d = file.scan.directives[k];
        if (ApacheNameIs(file.text, d, "SSLCertificateKeyFile")) ++keys;
        if (!ApacheNameIs(file.text, d, "SSLCertificateFile")) continue;
        ++certs;
        // Relative paths are resolved under root after ${NAME} expansion; a line with no argument
        // yields an empty path and throws.
        const std::wstring named =
            d.args.empty() ? L"" : ApacheConfPath(root, tree.ExpandVars(ApacheArg(file.text, d.args[0])).ToReal());
        if (named.empty() || !HasRsaKey(named)) {
            ThrowEx(L"%s line %d names the certificate %s, which is not an RSA certificate that can be read; httpd "
                    L"would keep serving it beside the new one, so the configuration is left unchanged",
                    file.path, d.line, named);
        }
    }
    // Example: two included certificate lines and one key line give 2 and 1, and the error points
    // at the first included line.
    if (certs != keys) {
        const auto [f, k] = host.includedCertLines.front();
        ThrowEx(L"%s line %d: the included SSLCertificateFile and SSLCertificateKeyFile lines do not pair up (%d and "
                L"%d); httpd would pair the new certificate with another key, so the configuration is left unchanged",
                tree.files[f].path, tree.files[f].scan.directives[k].line, certs, keys);
    }
}
