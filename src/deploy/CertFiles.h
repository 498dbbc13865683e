#pragma once
// The files that hand an issued certificate to a web server, in the form the
// server reads: their names, their contents, and how they are written. Every
// configurator goes through here, so that naming, modes and the link rule are
// the same for all servers.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "deploy/SiteInfo.h"

// Where a server's certificate files go below its root, and how many path
// elements of each are opened without following links: conf/ is the
// administrator's, sslcert/ and the file below it are not trusted.
inline constexpr const wchar_t* kServerCertFolder = L"conf/sslcert/";
inline constexpr int kServerCertFileLevels = 2;

enum class CertFileForm {
    FullChain,      // <name>.crt: the certificate, then its chain; <name>.key
    SeparateChain,  // <name>.crt, <name>.chain.crt and <name>.key
    Pkcs12,         // <name>.pfx: key, certificate and chain under the key pass phrase
};

// What the gateway issued, as the configurator holds it.
struct IssuedCert {
    std::string_view certPem;
    std::string_view chainPem;              // the whole chain as received
    const std::vector<std::string>* chainPems = nullptr;  // the same, one certificate each
    std::string_view keyPem;                // encrypted under passPhrase when that is not empty
    std::string passPhrase;
};

// One file of a form with its whole content. The bytes of a file holding the
// key are wiped when it goes.
struct CertFile {
    std::wstring path;
    std::string bytes;
    mode_t mode = 0644;
    bool holdsKey = false;

    CertFile() = default;
    CertFile(std::wstring p, std::string b, mode_t m, bool key);
    CertFile(CertFile&&) noexcept = default;
    CertFile& operator=(CertFile&&) noexcept = default;
    CertFile(const CertFile&) = delete;
    CertFile& operator=(const CertFile&) = delete;
    ~CertFile();
};

// The base name of the files: the single requested domain when it is a real
// host name, else KeltoBase::kDefaultCertName.
std::wstring CertBaseName(const SiteAddrList& domains);

// base, else base(1), base(2), ...: the first name that no line or path in
// use mentions as one of our certificate files (".crt", ".key", ".chain.crt",
// ".pfx"), so a file a site already reads is never overwritten.
std::wstring UniqueCertName(const std::wstring& base, const std::vector<std::wstring>& inUse);

// The certificate followed by its chain, with a line feed between them when
// the certificate text does not end with one (servers reject
// "-----END CERTIFICATE----------BEGIN CERTIFICATE-----").
std::string JoinCertAndChain(std::string_view certPem, std::string_view chainPem);

class CertFiles {
public:
    // folder ends with "/"; name from UniqueCertName.
    CertFiles(std::wstring folder, std::wstring name, CertFileForm form);

    // The file a server names as its certificate: <name>.crt, or <name>.pfx.
    std::wstring CertPath() const;
    // <name>.key (empty for PKCS#12) and <name>.chain.crt (empty unless the
    // chain is a file of its own).
    std::wstring KeyPath() const;
    std::wstring ChainPath() const;

    // The files of this form with their contents. Throws ExceptionEx when the
    // PKCS#12 cannot be made (a certificate that does not parse, a key the
    // pass phrase does not open).
    std::vector<CertFile> Contents(const IssuedCert& issued) const;

    // Writes Contents whole and atomically. The last `levels` elements of
    // each path are opened without following links (a missing folder among
    // them is made 0755); a file holding the key is 0600 and belongs to the
    // user the server's process runs as (serverPid; 0: to us), so the server
    // can read it and nobody else can; the others are ours, 0644. Throws
    // ExceptionEx naming the file; a file already written stays.
    void Write(const IssuedCert& issued, int levels, pid_t serverPid) const;
    // The same for files already made by Contents.
    static void Write(const std::vector<CertFile>& files, int levels, pid_t serverPid);

    // Certificate and chain files under this name that this form does not
    // use (left by an earlier form or run): removed under the same link
    // rule. A file that cannot be removed is only logged: no server reads it.
    void RemoveUnused(int levels) const;

private:
    std::wstring Path(const wchar_t* suffix) const;

    std::wstring folder_;
    std::wstring name_;
    CertFileForm form_;
};
