/*
 * Generates RSA key pairs and certificate requests, and signs data, writing every result into a
 * memory BIO and then copying it into a string. Each public method opens a PemvexErrorScope, so
 * the OpenSSL error queue is empty again when the method returns. Keys come from
 * PemvexGenerateRsaKey, and private keys are written through PemvexWritePrivateKey, so they are
 * encrypted only when the pass phrase is not empty. GenerateKeyPair and Sign report failures in
 * status_, while MakeCertReq reports them in the caller's errorText. The output strings are
 * assigned only after every step has succeeded.
 */
#include <climits>

#include <openssl/x509v3.h>

#include "cert/Pemvex.h"
#include "cert/PemvexInternal.h"
#include "common/Utf8Conv.h"

namespace {

// Checks well-formedness by round trip: the text is valid only if converting to wide and back
// gives the same bytes.
bool IsValidUtf8(std::string_view text)
{
    try {
        // The converter stops at a NUL, so a name with one never compares equal.
        return WideToUtf8(Utf8ToWide(text)) == text;
    } catch (const std::exception&) {
        // A converter that throws on malformed input counts as invalid rather than letting the
        // exception escape the request path.
        return false;
    }
}

// The request for a fresh key: subject = the common name alone (UTF8String),
// an extension-request attribute with an empty list, signed with SHA-1.
X509ReqPtr BuildRequest(EVP_PKEY* key, std::string_view commonNameUtf8)
{
    X509ReqPtr req(X509_REQ_new());
    if (!req || X509_REQ_set_pubkey(req.get(), key) != 1) {
        return nullptr;
    }
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    // The -1, 0 pair appends the name as a new entry at the end; the size cast cannot overflow
    // because MakeCertReq has already checked it against INT_MAX.
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(commonNameUtf8.data()),
                                   static_cast<int>(commonNameUtf8.size()), -1, 0) != 1) {
        return nullptr;
    }
    struct ExtensionsFree {
        void operator()(STACK_OF(X509_EXTENSION)* s) const { sk_X509_EXTENSION_free(s); }
    };
    // The deleter frees only the stack itself, which stays empty; the request keeps its own
    // encoded copy of the list as an attribute.
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> extensions(sk_X509_EXTENSION_new_null());
    if (!extensions || X509_REQ_add_extensions(req.get(), extensions.get()) != 1) {
        return nullptr;
    }
    // X509_REQ_sign returns the signature length, so zero or less is failure.
    if (X509_REQ_sign(req.get(), key, EVP_sha1()) <= 0) {
        return nullptr;
    }
    return req;
}

}  // namespace

// A BIO allocation failure and a write failure share one message; the output strings stay
// untouched on any failure.
bool Pemvex::GenerateKeyPair(std::string& privateKeyPem, std::string& publicKeyPem,
                             const std::string& passPhrase)
{
    PemvexErrorScope errors;
    BioPtr publicBio(BIO_new(BIO_s_mem()));
    BioPtr privateBio(BIO_new(BIO_s_mem()));
    if (!publicBio || !privateBio) {
        status_ = "Save Cert or Key File Error";
        return false;
    }
    EvpPkeyPtr key = PemvexGenerateRsaKey();
    if (!key) {
        status_ = "generate key Error";
        return false;
    }
    if (!PemvexWritePrivateKey(privateBio.get(), key.get(), passPhrase) ||
        PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1) {
        status_ = "Save Cert or Key File Error";
        return false;
    }
    publicKeyPem = PemvexBioContents(publicBio.get());
    privateKeyPem = PemvexBioContents(privateBio.get());
    return true;
}

// Any of these failures ends at the same "Make CertReq Error": a BIO that cannot be allocated, an
// invalid or oversized name, key generation, or building the request.
bool Pemvex::MakeCertReq(std::string_view commonName, const std::string& passPhrase, std::string& csrPem,
                         std::string& keyPem, std::string& errorText)
{
    PemvexErrorScope errors;
    BioPtr reqBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    // A UTF8String must hold UTF-8; other bytes would make a request no CA accepts.
    EvpPkeyPtr key = IsValidUtf8(commonName) && commonName.size() <= static_cast<size_t>(INT_MAX)
                         ? PemvexGenerateRsaKey()
                         : nullptr;
    // Without a key no request is built, so req is null whenever key is.
    X509ReqPtr req = key ? BuildRequest(key.get(), commonName) : nullptr;
    if (!reqBio || !keyBio || !req) {
        errorText = "Make CertReq Error";
        return false;
    }
    if (PEM_write_bio_X509_REQ(reqBio.get(), req.get()) != 1 ||
        !PemvexWritePrivateKey(keyBio.get(), key.get(), passPhrase)) {
        // This message is appended to whatever errorText already held rather than replacing it.
        errorText += "Save Cert or Key File Error";
        return false;
    }
    csrPem = PemvexBioContents(reqBio.get());
    keyPem = PemvexBioContents(keyBio.get());
    return true;
}

bool Pemvex::MakeCertReq(std::wstring_view commonName, const std::string& passPhrase, std::string& csrPem,
                         std::string& keyPem, std::string& errorText)
{
    // The converted temporary string lives until the full call returns, so the view stays valid
    // for the whole request.
    return MakeCertReq(std::string_view(WideToUtf8(commonName)), passPhrase, csrPem, keyPem, errorText);
}

// Produces a SHA-256 digest signature. Because the key is read through the pass-phrase callback,
// an encrypted key with an empty pass phrase fails here instead of prompting.
bool Pemvex::Sign(std::string_view data, std::string_view privateKeyPem, const std::string& passPhrase,
                  std::vector<unsigned char>& signature)
{
    PemvexErrorScope errors;
    // LoadBio sets status_ itself when it fails.
    BioPtr bio = LoadBio(privateKeyPem);
    if (!bio) {
        return false;
    }
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, PemvexPassPhraseCallback,
                                           const_cast<std::string*>(&passPhrase)));
    if (!key) {
        status_ = "EVP_PKEY_new err\n";
        return false;
    }
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()) != 1) {
        status_ = "err\n";
        return false;
    }
    // The key decides the size: ask first instead of guessing a buffer.
    size_t length = 0;
    if (EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1) {
        return false;
    }
    std::vector<unsigned char> result(length);
    if (EVP_DigestSignFinal(ctx.get(), result.data(), &length) != 1) {
        return false;
    }
    // The second call reports the real length, which may be smaller than the maximum from the
    // first; for a 2048-bit RSA key both are 256.
    result.resize(length);
    signature = std::move(result);
    return true;
}
