/*
 * Turns an issued certificate into the files of one server form and writes them. Contents builds
 * every file in memory first, the PKCS#12 form included, so a failure to build it throws before
 * anything is written. Write then sends files holding the key through the server-secret writer and
 * the rest through the plain tree writer, in the order Contents gave. The file name comes from
 * CertBaseName and UniqueCertName; RemoveUnused clears certificate and chain files under that name
 * which the current form does not produce.
 */
#include "deploy/CertFiles.h"

#include <openssl/crypto.h>

#include "cert/Pemvex.h"
#include "cert/PemvexTypes.h"
#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/HostName.h"
#include "deploy/KeltoBase.h"
#include "deploy/ServerFiles.h"

namespace {

constexpr const wchar_t* kCrt = L".crt";
constexpr const wchar_t* kKey = L".key";
constexpr const wchar_t* kChain = L".chain.crt";
constexpr const wchar_t* kPfx = L".pfx";

// A PKCS#12 that a Java keystore and OpenSSL both open with the pass phrase.
std::string BuildPkcs12(const IssuedCert& issued, const std::string& friendlyName) {
    PemvexInitialize();
    Pemvex pemvex;
    X509Ptr cert = pemvex.LoadCert(issued.certPem);
    // The chain stack starts empty; a missing chain list leaves it empty, which still makes a
    // PKCS#12.
    X509StackPtr chain(sk_X509_new_null());
    if (!cert || !chain) ThrowEx(L"the issued certificate cannot be read; no certificate file was written");
    if (issued.chainPems) {
        for (const std::string& pem : *issued.chainPems) {
            X509Ptr c = pemvex.LoadCert(pem);
            if (!c || !sk_X509_push(chain.get(), c.get())) {
                ThrowEx(L"a certificate of the issued chain cannot be read; no certificate file was written");
            }
            c.release();  // the stack owns it now
        }
    }
    EvpPkeyPtr key = pemvex.LoadKey(issued.keyPem, issued.passPhrase);
    std::vector<unsigned char> der;
    if (!key || !CreatePkcs12(cert.get(), chain.get(), key.get(), issued.passPhrase, friendlyName, der)) {
        LogErrorW(L"the PKCS#12 file could not be made from the certificate and key");
        ThrowEx(TEXT_UNDEFINED);
    }
    // The DER buffer is wiped once copied, as it holds the key; the returned copy is wiped later
    // by CertFile.
    std::string bytes(der.begin(), der.end());
    OPENSSL_cleanse(der.data(), der.size());
    return bytes;
}

}  // namespace

CertFile::CertFile(std::wstring p, std::string b, mode_t m, bool key)
    : path(std::move(p)), bytes(std::move(b)), mode(m), holdsKey(key) {}

CertFile::~CertFile() {
    if (holdsKey && !bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::wstring CertBaseName(const SiteAddrList& domains) {
    // The name becomes a file name: only a real host name may give it.
    if (domains.size() == 1 && IsUsableDomainName(domains.front())) return domains.front();
    return KeltoBase::kDefaultCertName;
}

std::wstring UniqueCertName(const std::wstring& base, const std::vector<std::wstring>& inUse) {
    for (unsigned n = 0;; ++n) {
        // Example: with base "a.test", n 2 gives "a.test(2)", so the files would be
        // "a.test(2).crt" and so on.
        const std::wstring candidate = n == 0 ? base : base + L"(" + std::to_wstring(n) + L")";
        bool used = false;
        for (const std::wstring& line : inUse) {
            for (const wchar_t* suffix : {kCrt, kKey, kChain, kPfx}) {
                // A match anywhere in a line counts, so "ssl_certificate conf/sslcert/a.test.key;"
                // marks "a.test" as used.
                if (line.find(candidate + suffix) != std::wstring::npos) used = true;
            }
        }
        if (!used) return candidate;
    }
}

std::string JoinCertAndChain(std::string_view certPem, std::string_view chainPem) {
    std::string out(certPem);
    // Example: "…END CERTIFICATE-----" without a line feed gets one before the chain; an empty
    // chain gets none.
    if (!out.empty() && out.back() != '\n' && !chainPem.empty()) out += '\n';
    out += chainPem;
    return out;
}

CertFiles::CertFiles(std::wstring folder, std::wstring name, CertFileForm form)
    : folder_(std::move(folder)), name_(std::move(name)), form_(form) {}

std::wstring CertFiles::Path(const wchar_t* suffix) const { return folder_ + name_ + suffix; }

std::wstring CertFiles::CertPath() const { return Path(form_ == CertFileForm::Pkcs12 ? kPfx : kCrt); }

std::wstring CertFiles::KeyPath() const { return form_ == CertFileForm::Pkcs12 ? L"" : Path(kKey); }

std::wstring CertFiles::ChainPath() const { return form_ == CertFileForm::SeparateChain ? Path(kChain) : L""; }

std::vector<CertFile> CertFiles::Contents(const IssuedCert& issued) const {
    std::vector<CertFile> files;
    switch (form_) {
        case CertFileForm::FullChain:
            // The certificate comes before its chain in the same file; the key file is 0600 and
            // marked as holding the key.
            files.emplace_back(CertPath(), JoinCertAndChain(issued.certPem, issued.chainPem), 0644, false);
            files.emplace_back(KeyPath(), std::string(issued.keyPem), 0600, true);
            break;
        case CertFileForm::SeparateChain:
            // The key first: a configuration never names a certificate whose
            // key could not be written.
            files.emplace_back(KeyPath(), std::string(issued.keyPem), 0600, true);
            files.emplace_back(CertPath(), std::string(issued.certPem), 0644, false);
            files.emplace_back(ChainPath(), std::string(issued.chainPem), 0644, false);
            break;
        case CertFileForm::Pkcs12:
            // The friendly name inside the PKCS#12 is the file's base name; the whole file holds
            // the key, hence 0600.
            files.emplace_back(CertPath(), BuildPkcs12(issued, WideToUtf8(name_)), 0600, true);
            break;
    }
    return files;
}

void CertFiles::Write(const IssuedCert& issued, int levels, pid_t serverPid) const {
    Write(Contents(issued), levels, serverPid);
}

void CertFiles::Write(const std::vector<CertFile>& files, int levels, pid_t serverPid) {
    for (const CertFile& f : files) {
        // Key files take the server-secret path, which sets their owner and mode itself, so f.mode
        // is used only for the others.
        if (f.holdsKey) {
            WriteServerSecretFile(WideToUtf8(f.path), levels, f.bytes, serverPid);
        } else {
            WriteFileInTree(WideToUtf8(f.path), levels, f.bytes, f.mode);
        }
    }
}

void CertFiles::RemoveUnused(int levels) const {
    // Only .crt and .chain.crt are looked at; .key and .pfx files are never removed here.
    for (const wchar_t* suffix : {kCrt, kChain}) {
        const std::wstring path = Path(suffix);
        // Example: for Pkcs12, CertPath is the .pfx and ChainPath empty, so both .crt and
        // .chain.crt go; for FullChain only .chain.crt goes.
        if (path == CertPath() || path == ChainPath()) continue;
        try {
            RemoveFileInTree(WideToUtf8(path), levels);
        } catch (const std::exception& e) {
            LogWarnW(L"an unused certificate file stays: %s", GetExceptionText(e));
        }
    }
}
