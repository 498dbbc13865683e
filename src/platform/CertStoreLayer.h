#pragma once
// The machine's certificate stores: a directory per store under
// <VANTREO_ROOT>/var/lib/vantreo/certstore/<Store>/, one entry per certificate
// ("<thumbprint>.cer", DER) with its private key beside it ("<thumbprint>.key",
// PKCS#8 PEM, mode 0600). Certificates are parsed with OpenSSL.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One certificate of a store, with its encoded bytes.
struct CertContext {
    std::string storeName;
    std::string entryPath;                // the entry's certificate file
    std::vector<unsigned char> encoded;   // DER
};
using CertContextPtr = std::unique_ptr<CertContext>;

// The folder that holds every store.
std::string CertStoreRootPath();

class CertStore {
public:
    // openExisting: a missing store is not created and gives null. A name
    // that is not a single path component gives null too. Store names are
    // matched without regard to letter case, as the platform's stores are.
    static std::unique_ptr<CertStore> Open(const std::string& storeName, bool openExisting);

    const std::string& GetName() const { return name_; }
    const std::string& GetPath() const { return path_; }

    // The certificates in entry order; an unreadable entry is passed over.
    std::vector<CertContextPtr> Enumerate() const;

    // Adds a DER certificate with its private key (PEM, may be empty). An
    // existing entry of the same certificate is replaced when replaceExisting,
    // else the call fails.
    bool Add(const std::vector<unsigned char>& der, std::string_view privateKeyPem, bool replaceExisting);

    // What an entry holds now: SHA-256 of its certificate and key files;
    // empty digests when the entry is missing. False when it cannot be told
    // (a file that is no regular file of one link, or unreadable).
    struct EntryDigests {
        std::string cert;
        std::string key;
    };
    bool Digests(const std::string& thumbprint, EntryDigests* digests) const;

    enum class RemoveResult { Removed, Missing, Changed, Failed };
    // Removes the entry of a thumbprint only while its files are still
    // exactly `expected` (what was written when it was imported).
    RemoveResult Remove(const std::string& thumbprint, const EntryDigests& expected);

private:
    CertStore(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}

    std::string name_;
    std::string path_;
};

enum class PfxImportResult {
    Imported,
    BadPfx,        // not a PKCS#12 file, or the password is wrong
    NotAdded,      // no certificate with its key, or the store could not take it
};

// Imports the end-entity certificate of a PKCS#12 file with its private key
// into a store (created when missing), replacing an existing entry. The
// end-entity certificate is the first one whose issuer differs from its
// subject and whose private key is in the file; chain certificates stay out.
// With `imported`, what the import wrote: the entry's thumbprint, the
// digests of its files, and whether the store held no entry of that
// certificate before (only then is the entry the import's own).
struct PfxImported {
    std::string thumbprint;
    CertStore::EntryDigests digests;
    bool newEntry = false;
};
PfxImportResult ImportPfxToStore(std::string_view pfx, const std::string& password, const std::string& storeName,
                                 PfxImported* imported = nullptr);

// What ImportPfxToStore would write for this file, without writing: the
// entry's thumbprint, the digests its files would have, and newEntry when
// the store holds no entry of that certificate now. False when the file
// would not be imported.
bool PreviewPfxImport(std::string_view pfx, const std::string& password, const std::string& storeName,
                      PfxImported* planned);

}  // namespace platform
