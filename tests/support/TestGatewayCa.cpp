/*
 * Builds an in-memory two-level certificate authority and the checks the gateway applies to what
 * clients send, all on OpenSSL. The constructor makes a self-signed root and an intermediate
 * signed by it. Issue then signs leaf certificates with the intermediate's key, or with the root's
 * when fromRoot is set, and X509ToPem turns any of them into PEM text. The free functions parse
 * public keys, decode Base64, verify SHA-256 signatures and PKCS#10 requests, and compare keys;
 * each reports failure by returning null, false or an error text, while certificate building
 * throws std::runtime_error through Check.
 */
#include "support/TestGatewayCa.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// Deleters for unique_ptr, so every OpenSSL object is freed on each return path, including the
// throws from Check.
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct ReqFree {
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct NameFree {
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// BIO_new_mem_buf reads the string's bytes in place without copying, so the string must outlive
// the returned BIO.
BioPtr MemBio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test gateway CA: ") + what);
}

PkeyPtr NewRsaKey() {
    PkeyPtr key(EVP_RSA_gen(2048));
    Check(key != nullptr, "RSA key generation failed");
    return key;
}

// The context names both issuer and subject, so values such as "hash" and "keyid:always" can be
// computed from their keys. X509_add_ext adds a copy, so the local extension is freed afterwards.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Builds one certificate, not yet signed; issuer null makes it self-issued.
X509Ptr MakeCert(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, long notBeforeSeconds,
                 long notAfterSeconds) {
    X509Ptr cert(X509_new());
    Check(cert != nullptr, "X509_new");
    // Version value 2 means an X.509 v3 certificate, which the extensions added below require.
    X509_set_version(cert.get(), 2);
    // Sixteen random bytes with the top bit cleared, so the serial as a DER INTEGER is always
    // positive.
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Both bounds are offsets in seconds from now; -3600 puts notBefore an hour in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterSeconds);
    X509_set_pubkey(cert.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Vantreo Test Gateway"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // With no issuer, the certificate names itself as issuer and takes its own key identifier, and
    // no authority key identifier is added.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    return cert;
}

}  // namespace

std::string X509ToPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    Check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the length it reports bounds the copy.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

PkeyPtr ParsePublicKeyPem(const std::string& pem) {
    // Only the SubjectPublicKeyInfo header is accepted; a PEM block with any other header returns
    // null before any parsing.
    if (pem.find("-----BEGIN PUBLIC KEY-----") == std::string::npos) return nullptr;
    BioPtr bio = MemBio(pem);
    if (!bio) return nullptr;
    return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

bool DecodeBase64(const std::string& text, std::string& bytes) {
    std::string compact;
    for (char c : text) {
        if (c == '\n') continue;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                  c == '=';
        if (!ok) return false;
        compact += c;
    }
    // After line feeds are dropped, the text must form whole four-character groups, and '=' may
    // appear only as the last one or two characters, so "QU=I" is refused.
    if (compact.empty() || compact.size() % 4 != 0) return false;
    size_t pad = 0;
    while (pad < 2 && compact[compact.size() - 1 - pad] == '=') ++pad;
    if (compact.find('=') < compact.size() - pad) return false;
    bytes.assign(compact.size() / 4 * 3, '\0');
    // EVP_DecodeBlock counts padding as decoded zero bytes, so the pad is taken off afterwards:
    // "QUI=" decodes to 3 bytes and is resized to 2.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                            reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
    if (n < 0) return false;
    bytes.resize(static_cast<size_t>(n) - pad);
    return true;
}

bool VerifySignature(EVP_PKEY* key, const std::string& data, const std::string& base64Signature) {
    std::string signature;
    if (!key || !DecodeBase64(base64Signature, signature)) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // For an RSA key, the digest-verify context defaults to PKCS#1 v1.5 padding; any decode or
    // init failure yields false, never a throw.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

PkeyPtr VerifyCsrPem(const std::string& pem, std::string& error) {
    BioPtr bio = MemBio(pem);
    std::unique_ptr<X509_REQ, ReqFree> req(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!req) {
        error = "the csr is not a PEM certificate request";
        return nullptr;
    }
    PkeyPtr key(X509_REQ_get_pubkey(req.get()));
    // The checks run in order: parse, then the self-signature against the request's own key, then
    // key type and size. The first that fails sets error and returns null.
    if (!key || X509_REQ_verify(req.get(), key.get()) != 1) {
        error = "the csr signature does not verify";
        return nullptr;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) < 2048) {
        error = "the csr key is not an RSA key of 2048 bits or more";
        return nullptr;
    }
    return key;
}

bool SameKey(EVP_PKEY* a, EVP_PKEY* b) {
    return a && b && EVP_PKEY_eq(a, b) == 1;
}

TestGatewayCa::TestGatewayCa() {
    rootKey_ = NewRsaKey();
    // The root is valid from an hour ago for 3650 days, and the intermediate below for 1825 days.
    root_ = MakeCert("Vantreo Test Gateway Root", rootKey_.get(), nullptr, -3600, 3650L * 86400);
    AddExt(root_.get(), root_.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExt(root_.get(), root_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    Check(X509_sign(root_.get(), rootKey_.get(), EVP_sha256()) > 0, "X509_sign root");
    issuerKey_ = NewRsaKey();
    issuer_ = MakeCert("Vantreo Test Gateway Issuing CA", issuerKey_.get(), root_.get(), -3600, 1825L * 86400);
    // pathlen:0 lets the intermediate sign only leaf certificates, not further CAs.
    AddExt(issuer_.get(), root_.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExt(issuer_.get(), root_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    Check(X509_sign(issuer_.get(), rootKey_.get(), EVP_sha256()) > 0, "X509_sign issuer");
}

std::string TestGatewayCa::Issue(const std::vector<std::string>& names, EVP_PKEY* publicKey, long notBeforeSeconds,
                                 long notAfterSeconds, bool fromRoot) {
    Check(!names.empty(), "no names to issue for");
    X509* issuer = fromRoot ? root_.get() : issuer_.get();
    X509Ptr cert = MakeCert(names.front(), publicKey, issuer, notBeforeSeconds, notAfterSeconds);
    std::string san;
    // Names {"a.test", "b.test"} give "DNS:a.test,DNS:b.test". The first name is also the common
    // name, and an empty list throws before anything is built.
    for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    AddExt(cert.get(), issuer, NID_subject_alt_name, san.c_str());
    AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    // The signing key follows the same fromRoot flag as the issuer certificate chosen above, so
    // the two always belong together.
    Check(X509_sign(cert.get(), fromRoot ? rootKey_.get() : issuerKey_.get(), EVP_sha256()) > 0, "X509_sign leaf");
    return X509ToPem(cert.get());
}

std::vector<std::string> TestGatewayCa::ChainPems() const {
    // Intermediate first, then root, each encoded afresh on every call.
    return {X509ToPem(issuer_.get()), X509ToPem(root_.get())};
}

std::string TestGatewayCa::RootPem() const {
    return X509ToPem(root_.get());
}

}  // namespace testsupport
