/*
 * Loads certificates and private keys from memory or from files by trying each format in turn: DER
 * first, then PEM, then PKCS#12, rewinding the BIO before each new attempt. LoadBio and
 * LoadBioFile create the source, and LoadCertFromBio and LoadKeyFromBio drive the fallback.
 * status_ is rewritten by each attempt, so after a failure it holds the outcome of the last
 * attempt. The public entry points open a PemvexErrorScope so the errors of rejected formats are
 * dropped.
 */
#include <climits>

#include "cert/Pemvex.h"
#include "cert/PemvexInternal.h"

namespace {

// The OpenSSL callback argument is a non-const void*; PemvexPassPhraseCallback only reads through
// it.
void* PassPhraseArg(const std::string& passPhrase)
{
    return const_cast<std::string*>(&passPhrase);
}

// The certificate and/or key of a PKCS#12 structure read from the BIO.
bool ParsePkcs12(BIO* bio, const std::string& password, EvpPkeyPtr* key, X509Ptr* cert)
{
    Pkcs12Ptr p12(d2i_PKCS12_bio(bio, nullptr));
    if (!p12) {
        return false;
    }
    // The certificate that comes out is the one matching the key, so the key
    // is always asked for; a file without a key has its certificate among the others.
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawOthers = nullptr;
    // An empty password is passed as "", never as null.
    if (PKCS12_parse(p12.get(), password.c_str(), &rawKey, &rawCert, &rawOthers) != 1) {
        return false;
    }
    // Ownership of all three outputs is taken at once, so each path below frees whatever is not
    // handed out.
    EvpPkeyPtr parsedKey(rawKey);
    X509Ptr parsedCert(rawCert);
    X509StackPtr others(rawOthers);
    if (!parsedCert && others && sk_X509_num(others.get()) > 0) {
        parsedCert.reset(sk_X509_shift(others.get()));
    }
    if (key) {
        *key = std::move(parsedKey);
    }
    if (cert) {
        *cert = std::move(parsedCert);
    }
    // Succeeds only if every output the caller asked for is filled; for example, asking for the
    // key of a file that holds only certificates gives false.
    return (!key || *key) && (!cert || *cert);
}

// The bytes of a DER key encrypted in place with Triple-DES under a key and IV
// derived from the pass phrase (one SHA-1 round, no salt).
EvpPkeyPtr ReadEncryptedDerKey(BIO* bio, const std::string& passPhrase, bool& derived)
{
    unsigned char key[EVP_MAX_KEY_LENGTH] = {};
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};
    // derived is false only when derivation itself fails, which lets LoadKeyBio tell that case
    // apart from a key that fails to decode.
    derived = EVP_BytesToKey(EVP_des_ede3_cbc(), EVP_sha1(), nullptr,
                             reinterpret_cast<const unsigned char*>(passPhrase.data()),
                             static_cast<int>(passPhrase.size()), 1, key, iv) > 0;
    if (!derived) {
        return nullptr;
    }
    BioPtr cipher(BIO_new(BIO_f_cipher()));
    // The derived key is wiped on this failure path as well as on success.
    if (!cipher || BIO_set_cipher(cipher.get(), EVP_des_ede3_cbc(), key, iv, 0) != 1) {
        OPENSSL_cleanse(key, sizeof(key));
        return nullptr;
    }
    OPENSSL_cleanse(key, sizeof(key));
    // After the push, reads from cipher pull bytes from the caller's BIO and decrypt them on the
    // way.
    BIO_push(cipher.get(), bio);
    EvpPkeyPtr result(d2i_PrivateKey_bio(cipher.get(), nullptr));
    // Hand the caller's BIO back before the filter is freed.
    BIO_pop(cipher.get());
    return result;
}

}  // namespace

Pemvex::~Pemvex() = default;

BioPtr Pemvex::LoadBio(std::string_view data)
{
    // BIO_new_mem_buf takes an int length, so larger data is refused up front.
    if (data.size() > static_cast<size_t>(INT_MAX)) {
        status_ = "Load bio memory failed.";
        return nullptr;
    }
    // An empty view may have a null data pointer; "" gives an empty read-only BIO instead. The BIO
    // reads the caller's memory, so data must outlive it.
    BioPtr bio(BIO_new_mem_buf(data.empty() ? "" : data.data(), static_cast<int>(data.size())));
    if (!bio) {
        status_ = "Load bio memory failed.";
    }
    return bio;
}

BioPtr Pemvex::LoadBioFile(const std::string& path)
{
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        status_ = "Load bio file failed.";
    }
    return bio;
}

X509Ptr Pemvex::LoadCert(std::string_view data)
{
    PemvexErrorScope errors;
    BioPtr bio = LoadBio(data);
    return bio ? LoadCertFromBio(bio.get()) : nullptr;
}

X509Ptr Pemvex::LoadCertFile(const std::string& path)
{
    PemvexErrorScope errors;
    BioPtr bio = LoadBioFile(path);
    return bio ? LoadCertFromBio(bio.get()) : nullptr;
}

X509Ptr Pemvex::LoadCertFromBio(BIO* bio)
{
    auto report = [this](X509Ptr cert) {
        status_ = cert ? "Load cert success." : "Unable to load cert.";
        return cert;
    };
    // Every attempt goes through report, so status_ always describes the latest attempt.
    X509Ptr cert = report(X509Ptr(d2i_X509_bio(bio, nullptr)));
    if (cert) {
        return cert;
    }
    // Rewinds to the start so the next format sees all of the input, not just what the DER parser
    // left.
    BIO_reset(bio);
    // An empty pass phrase makes the callback refuse, so an encrypted PEM certificate fails
    // without a terminal prompt.
    static const std::string noPassPhrase;
    cert = report(X509Ptr(PEM_read_bio_X509(bio, nullptr, PemvexPassPhraseCallback, PassPhraseArg(noPassPhrase))));
    if (cert) {
        return cert;
    }
    BIO_reset(bio);
    // The result is ignored because cert stays null on failure, and report turns that into the
    // failure status.
    ParsePkcs12(bio, "", nullptr, &cert);
    return report(std::move(cert));
}

EvpPkeyPtr Pemvex::LoadKeyBio(BIO* bio, int format, const std::string& passPhrase)
{
    PemvexErrorScope errors;
    EvpPkeyPtr key;
    // An unknown format leaves key null, which becomes "Unable to load key."
    switch (format) {
    case PEMVEX_FORMAT_DER:
        // With no pass phrase, DER is read as a plain key; with one, the bytes are first
        // decrypted.
        if (passPhrase.empty()) {
            key.reset(d2i_PrivateKey_bio(bio, nullptr));
        } else {
            bool derived = false;
            key = ReadEncryptedDerKey(bio, passPhrase, derived);
            // Only a failed derivation returns early with its own status; bytes that fail to
            // decode fall through to the common failure status.
            if (!derived) {
                status_ = "Decrypto key failed.";
                return nullptr;
            }
        }
        break;
    case PEMVEX_FORMAT_PEM:
        key.reset(PEM_read_bio_PrivateKey(bio, nullptr, PemvexPassPhraseCallback, PassPhraseArg(passPhrase)));
        break;
    case PEMVEX_FORMAT_PKCS12:
        ParsePkcs12(bio, passPhrase, &key, nullptr);
        break;
    default:
        break;
    }
    status_ = key ? "Load key success." : "Unable to load key.";
    return key;
}

EvpPkeyPtr Pemvex::LoadKey(std::string_view data, const std::string& passPhrase)
{
    PemvexErrorScope errors;
    BioPtr bio = LoadBio(data);
    return bio ? LoadKeyFromBio(bio.get(), passPhrase) : nullptr;
}

EvpPkeyPtr Pemvex::LoadKeyFile(const std::string& path, const std::string& passPhrase)
{
    PemvexErrorScope errors;
    BioPtr bio = LoadBioFile(path);
    return bio ? LoadKeyFromBio(bio.get(), passPhrase) : nullptr;
}

// Tries DER, then PEM, then PKCS#12. The messages set between attempts are overwritten by the next
// LoadKeyBio call, so the caller sees the status of the last attempt.
EvpPkeyPtr Pemvex::LoadKeyFromBio(BIO* bio, const std::string& passPhrase)
{
    EvpPkeyPtr key = LoadKeyBio(bio, PEMVEX_FORMAT_DER, passPhrase);
    if (key) {
        return key;
    }
    status_ = "Loading key by ASN1 Format is failed.";
    BIO_reset(bio);
    key = LoadKeyBio(bio, PEMVEX_FORMAT_PEM, passPhrase);
    if (key) {
        return key;
    }
    status_ = "Loading key by PEM format is failed.";
    BIO_reset(bio);
    return LoadKeyBio(bio, PEMVEX_FORMAT_PKCS12, passPhrase);
}
