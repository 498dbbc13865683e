/*
 * Keeps certificate stores as folders of files under a root taken from the environment, one
 * "<thumbprint>.cer" DER file per certificate with an optional "<thumbprint>.key" PEM file beside
 * it. CertStore::Open resolves a store name to a folder, creating it unless asked not to. Add,
 * Digests and Remove then work on the files of one thumbprint. Removal only goes ahead while both
 * files still hash to the digests the caller recorded. PKCS#12 imports go through PfxEntry, which
 * parses the file once; PreviewPfxImport reports what ImportPfxToStore would write, and
 * ImportPfxToStore writes it through Add.
 */
#include "platform/CertStoreLayer.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "platform/AtomicReplace.h"
#include "platform/DigestHex.h"
#include "platform/FileKind.h"
#include "platform/FileRead.h"
#include "platform/OpenSslFree.h"

namespace platform {
namespace {

template <auto FreeFn>
using Free = OpenSslFree<FreeFn>;

// Frees the stack and every certificate still in it, as PKCS12_parse hands the chain over with its
// certificates owned by the stack.
struct StackFree {
    void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};

// The machine root, always ending with "/".
std::string MachineRootPath()
{
    // Unset or empty gives "/"; "/opt/x" becomes "/opt/x/", so appending a relative path never
    // doubles or drops the separator.
    const char* root = std::getenv("VANTREO_ROOT");
    std::string path = root != nullptr && root[0] != '\0' ? root : "/";
    if (path.back() != '/') {
        path += '/';
    }
    return path;
}

// True only for a single path component, so a store name or thumbprint can never reach outside its
// folder.
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// An unopenable folder gives an empty list rather than an error. The sort makes the order stable
// and byte-wise, which is the entry order Enumerate and Open's case-insensitive search rely on.
std::vector<std::string> ListNames(const std::string& dir)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, Free<closedir>> d(opendir(dir.c_str()));
    if (!d) {
        return names;
    }
    while (dirent* e = readdir(d.get())) {
        std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.push_back(n);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Creates each prefix in turn, starting at index 1 so the leading "/" is skipped: "/a/b" makes
// "/a", then "/a/b". EEXIST is tolerated at every level, so the final IsFolder check is what
// rejects a path whose last part exists as a non-folder.
bool MakeDirs(const std::string& path)
{
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    return IsFolder(path);
}

bool ReadFileBytes(const std::string& path, std::vector<unsigned char>& bytes)
{
    std::string text;
    if (!ReadWholeFile(path, text)) {
        return false;
    }
    bytes.assign(text.begin(), text.end());
    return true;
}

// The PEM text of a private key, or empty.
std::string PrivateKeyPem(EVP_PKEY* key)
{
    // Writes the key unencrypted (no cipher, no password) into a memory BIO.
    std::unique_ptr<BIO, Free<BIO_free>> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    std::string pem = length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
    // Wipes the BIO's buffer after copying it out, so the returned string is the only copy of the
    // key text left in memory.
    OPENSSL_cleanse(data, static_cast<size_t>(std::max(length, 0L)));
    return pem;
}

std::vector<unsigned char> EncodeCert(X509* cert)
{
    unsigned char* der = nullptr;
    // i2d_X509 allocates der itself; a failed encoding leaves it null and gives an empty result.
    int length = i2d_X509(cert, &der);
    std::vector<unsigned char> bytes;
    if (length > 0) {
        bytes.assign(der, der + length);
    }
    OPENSSL_free(der);
    return bytes;
}

}  // namespace

std::string CertStoreRootPath()
{
    return MachineRootPath() + "var/lib/vantreo/certstore";
}

std::unique_ptr<CertStore> CertStore::Open(const std::string& storeName, bool openExisting)
{
    if (!IsPlainName(storeName)) {
        return nullptr;
    }
    const std::string root = CertStoreRootPath();
    std::string name = storeName;
    // An exact match wins; otherwise the first existing folder in sorted order whose name matches
    // ignoring case is used, so "my" finds a store folder named "My".
    if (!IsFolder(root + "/" + name)) {
        for (const std::string& candidate : ListNames(root)) {
            if (strcasecmp(candidate.c_str(), storeName.c_str()) == 0 && IsFolder(root + "/" + candidate)) {
                name = candidate;
                break;
            }
        }
    }
    const std::string path = root + "/" + name;
    // A missing folder is created, with every missing parent, only when openExisting is false.
    if (!IsFolder(path) && (openExisting || !MakeDirs(path))) {
        return nullptr;
    }
    return std::unique_ptr<CertStore>(new CertStore(name, path));
}

std::vector<CertContextPtr> CertStore::Enumerate() const
{
    std::vector<CertContextPtr> certs;
    for (const std::string& entry : ListNames(path_)) {
        // Only names longer than ".cer" itself that end in it count, so key files and a bare
        // ".cer" are skipped.
        if (entry.size() <= 4 || entry.compare(entry.size() - 4, 4, ".cer") != 0) {
            continue;
        }
        auto context = std::make_unique<CertContext>();
        context->storeName = name_;
        context->entryPath = path_ + "/" + entry;
        // Entries that are empty or cannot be read are left out rather than failing the whole
        // listing.
        if (ReadFileBytes(context->entryPath, context->encoded) && !context->encoded.empty()) {
            certs.push_back(std::move(context));
        }
    }
    return certs;
}

bool CertStore::Add(const std::vector<unsigned char>& der, std::string_view privateKeyPem, bool replaceExisting)
{
    const std::string thumbprint = Sha1Thumbprint(der.data(), der.size());
    if (der.empty() || thumbprint.empty()) {
        return false;
    }
    const std::string certPath = path_ + "/" + thumbprint + ".cer";
    const std::string keyPath = path_ + "/" + thumbprint + ".key";
    struct stat st {};
    // Only the certificate file decides whether the entry exists; a lone key file does not block
    // the add.
    if (!replaceExisting && stat(certPath.c_str(), &st) == 0) {
        return false;
    }
    // The key goes first, so that a certificate never stands without the
    // key it was imported with.
    if (!privateKeyPem.empty()) {
        // A returned ReplaceFailure converts to true, so any failed step aborts before the
        // certificate is touched. Exact mode keeps the key at 0600 even if an older key file had a
        // looser mode.
        if (AtomicReplaceFile(keyPath, privateKeyPem, 0600, ReplaceMode::Exact)) return false;
    } else if (unlink(keyPath.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    const std::string_view certBytes(reinterpret_cast<const char*>(der.data()), der.size());
    return !AtomicReplaceFile(certPath, certBytes, 0644, ReplaceMode::KeepExisting);
}

bool CertStore::Digests(const std::string& thumbprint, EntryDigests* digests) const
{
    if (!IsPlainName(thumbprint)) {
        return false;
    }
    *digests = {};
    for (auto [suffix, digest] : {std::pair{".cer", &digests->cert}, std::pair{".key", &digests->key}}) {
        const std::string file = path_ + "/" + thumbprint + suffix;
        struct stat st {};
        // lstat rather than stat: a symbolic link is not a regular file here and fails the check
        // below instead of being followed.
        if (lstat(file.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            // A missing file leaves its digest empty, which is how callers tell an absent entry.
            continue;
        }
        std::string bytes;
        // A file with a second hard link is refused, so another name cannot alias the key.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !ReadWholeFile(file, bytes)) {
            return false;
        }
        *digest = Sha256Hex(bytes.data(), bytes.size());
        // The key file's bytes are wiped once hashed.
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    return true;
}

CertStore::RemoveResult CertStore::Remove(const std::string& thumbprint, const EntryDigests& expected)
{
    EntryDigests now;
    // When the current state cannot be read, it is treated as changed, so nothing is deleted on
    // doubt.
    if (!Digests(thumbprint, &now)) {
        return RemoveResult::Changed;
    }
    if (now.cert.empty() && now.key.empty()) {
        return RemoveResult::Missing;
    }
    if (now.cert != expected.cert || now.key != expected.key) {
        return RemoveResult::Changed;
    }
    // The certificate first: a key never stands without it for long, and an
    // entry is found by its certificate.
    for (const char* suffix : {".cer", ".key"}) {
        const std::string file = path_ + "/" + thumbprint + suffix;
        // ENOENT is accepted for each file, so an entry with only one of its two files still ends
        // as Removed.
        if (unlink(file.c_str()) != 0 && errno != ENOENT) {
            return RemoveResult::Failed;
        }
    }
    return RemoveResult::Removed;
}

namespace {

// The entry a PKCS#12 file gives a store: the end-entity certificate (DER)
// and its key (PEM), as ImportPfxToStore writes them. The key's text is
// wiped when it goes.
struct PfxEntry {
    PfxEntry(std::string_view pfx, const std::string& password) { result = Parse(pfx, password); }
    ~PfxEntry() { OPENSSL_cleanse(keyPem.data(), keyPem.size()); }
    PfxEntry(const PfxEntry&) = delete;
    PfxEntry& operator=(const PfxEntry&) = delete;

    PfxImportResult result = PfxImportResult::NotAdded;
    std::vector<unsigned char> der;
    std::string keyPem;
    std::string thumbprint;

private:
    PfxImportResult Parse(std::string_view pfx, const std::string& password)
    {
        // The destructor clears OpenSSL's error queue on every return path, so a failed parse
        // leaves no errors behind for the next caller.
        struct ClearErrors {
            ~ClearErrors() { ERR_clear_error(); }
        } clearErrors;
        // The size is bounded before it is cast for d2i_PKCS12.
        if (pfx.size() > static_cast<size_t>(INT_MAX)) {
            return PfxImportResult::BadPfx;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(pfx.data());
        std::unique_ptr<PKCS12, Free<PKCS12_free>> p12(d2i_PKCS12(nullptr, &bytes, static_cast<long>(pfx.size())));
        EVP_PKEY* rawKey = nullptr;
        X509* rawCert = nullptr;
        STACK_OF(X509)* rawCa = nullptr;
        // A null p12 (not PKCS#12 at all) and a failed parse (e.g. a wrong password) both map to
        // BadPfx.
        if (!p12 || PKCS12_parse(p12.get(), password.c_str(), &rawKey, &rawCert, &rawCa) != 1) {
            return PfxImportResult::BadPfx;
        }
        std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>> key(rawKey);
        std::unique_ptr<X509, Free<X509_free>> cert(rawCert);
        std::unique_ptr<STACK_OF(X509), StackFree> ca(rawCa);

        // Only the certificate the key belongs to can carry it; the chain never does.
        if (!cert || !key || X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(cert.get())) == 0 ||
            X509_check_private_key(cert.get(), key.get()) != 1) {
            // A self-issued certificate, or one the key does not match, is never imported, and
            // nothing is written.
            return PfxImportResult::NotAdded;
        }
        keyPem = PrivateKeyPem(key.get());
        der = EncodeCert(cert.get());
        thumbprint = Sha1Thumbprint(der.data(), der.size());
        // Imported only when both the key text and the thumbprint could be produced; der, keyPem
        // and thumbprint are then all filled.
        return keyPem.empty() || thumbprint.empty() ? PfxImportResult::NotAdded : PfxImportResult::Imported;
    }
};

}  // namespace

bool PreviewPfxImport(std::string_view pfx, const std::string& password, const std::string& storeName,
                      PfxImported* planned)
{
    // Parses exactly as ImportPfxToStore does, so the digests below are those of the bytes Add
    // would write.
    const PfxEntry entry(pfx, password);
    if (entry.result != PfxImportResult::Imported) {
        return false;
    }
    planned->thumbprint = entry.thumbprint;
    planned->digests.cert = Sha256Hex(entry.der.data(), entry.der.size());
    planned->digests.key = Sha256Hex(entry.keyPem.data(), entry.keyPem.size());
    // A store not made yet holds nothing.
    const std::unique_ptr<CertStore> store = CertStore::Open(storeName, true);
    CertStore::EntryDigests before;
    // A store whose entry state cannot be read counts as not new.
    planned->newEntry =
        !store || (store->Digests(entry.thumbprint, &before) && before.cert.empty() && before.key.empty());
    return true;
}

PfxImportResult ImportPfxToStore(std::string_view pfx, const std::string& password, const std::string& storeName,
                                 PfxImported* imported)
{
    const PfxEntry entry(pfx, password);
    if (entry.result != PfxImportResult::Imported) {
        return entry.result;
    }
    const std::string& thumbprint = entry.thumbprint;
    std::unique_ptr<CertStore> store = CertStore::Open(storeName, false);
    CertStore::EntryDigests before;
    // The entry's state is taken before Add overwrites it; a failed read makes known false and so
    // newEntry false.
    const bool known = store && store->Digests(thumbprint, &before);
    const bool added = store && store->Add(entry.der, entry.keyPem, true);
    if (added && imported) {
        imported->thumbprint = thumbprint;
        // Also re-reads the files just written to fill imported->digests; if that read fails,
        // newEntry stays false even for a fresh entry.
        imported->newEntry = known && before.cert.empty() && before.key.empty() &&
                             store->Digests(thumbprint, &imported->digests);
    }
    return added ? PfxImportResult::Imported : PfxImportResult::NotAdded;
}

}  // namespace platform
