#pragma once
// The system's thin layer over libcrypto: RSA key pairs, certificate requests,
// signatures, Base64, loading certificates and keys (DER, PEM, PKCS#12),
// PKCS#12 output, certificate times and thumbprints.
//
// Nothing here throws or logs: a failed call returns false or a null handle
// and leaves a short English status text in the object.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/asn1.h>

#include "cert/PemvexTypes.h"

// Format numbers of LoadKeyBio.
inline constexpr int PEMVEX_FORMAT_DER = 1;
inline constexpr int PEMVEX_FORMAT_PEM = 3;
inline constexpr int PEMVEX_FORMAT_PKCS12 = 5;

// Error codes of Asn1TimeToTime64.
inline constexpr int ASN1_TIME_OK = 0;
inline constexpr int ASN1_TIME_BAD_FORMAT = 1;
inline constexpr int ASN1_TIME_OUT_OF_RANGE = 2;

// Loads the error strings, ciphers and digests. Idempotent and thread-safe;
// callers run it before they use the toolkit.
void PemvexInitialize();

class Pemvex {
public:
    Pemvex() = default;
    Pemvex(const Pemvex&) = delete;
    Pemvex& operator=(const Pemvex&) = delete;
    virtual ~Pemvex();

    // A read-only memory BIO over the bytes; it never touches the file system,
    // whatever the bytes hold. Empty bytes give an empty BIO.
    BioPtr LoadBio(std::string_view data);
    // A BIO reading the file at path.
    BioPtr LoadBioFile(const std::string& path);

    // Tries DER, then PEM, then PKCS#12 with the empty password.
    X509Ptr LoadCert(std::string_view data);
    X509Ptr LoadCertFile(const std::string& path);

    // format: PEMVEX_FORMAT_DER (encrypted with the pass phrase when it is not
    // empty), PEMVEX_FORMAT_PEM or PEMVEX_FORMAT_PKCS12.
    EvpPkeyPtr LoadKeyBio(BIO* bio, int format, const std::string& passPhrase);
    // Tries DER, then PEM, then PKCS#12, each with the pass phrase.
    EvpPkeyPtr LoadKey(std::string_view data, const std::string& passPhrase);
    EvpPkeyPtr LoadKeyFile(const std::string& path, const std::string& passPhrase);

    // A new RSA 2048 key pair: the private key as PKCS#8 PEM (encrypted when the
    // pass phrase is not empty), the public key as SubjectPublicKeyInfo PEM.
    bool GenerateKeyPair(std::string& privateKeyPem, std::string& publicKeyPem,
                         const std::string& passPhrase);

    // A new RSA 2048 key and a PKCS#10 request whose subject is the common name
    // alone. The narrow form takes UTF-8 and refuses anything else, because the
    // name is written as a UTF8String. On failure errorText receives the reason.
    bool MakeCertReq(std::string_view commonName, const std::string& passPhrase, std::string& csrPem,
                     std::string& keyPem, std::string& errorText);
    bool MakeCertReq(std::wstring_view commonName, const std::string& passPhrase, std::string& csrPem,
                     std::string& keyPem, std::string& errorText);

    // RSA PKCS#1 v1.5 over SHA-256 with the private key in PEM form.
    bool Sign(std::string_view data, std::string_view privateKeyPem, const std::string& passPhrase,
              std::vector<unsigned char>& signature);

    const std::string& GetStatus() const { return status_; }

private:
    X509Ptr LoadCertFromBio(BIO* bio);
    EvpPkeyPtr LoadKeyFromBio(BIO* bio, const std::string& passPhrase);

    std::string status_;
};

// Standard Base64 with a line feed after every 64 characters and none at the end.
std::string Base64Encode(const void* data, size_t length);
// Decodes into out, whose capacity length gives; length receives the bytes
// stored. Text around the Base64 block (PEM header and footer lines) is passed
// over. Returns out, or null when the decoded bytes do not fit.
unsigned char* Base64Decode(const char* text, unsigned char* out, size_t& length);

// DER PKCS#12 of key, certificate and chain under the password, readable by
// OpenSSL 3 and by Java keystores (AES-256-CBC with PBKDF2, HMAC-SHA-256 MAC).
bool CreatePkcs12(X509* cert, STACK_OF(X509)* caCerts, EVP_PKEY* key, const std::string& password,
                  const std::string& friendlyName, std::vector<unsigned char>& der);

// Seconds since 1970-01-01 00:00:00 UTC; 0 with *error set on failure.
int64_t Asn1TimeToTime64(const ASN1_TIME* time, int* error = nullptr);

// 40 lower-case hexadecimal digits of the SHA-1 digest of the bytes.
std::string CertSha1Hex(const void* data, size_t length);
// The thumbprint of a certificate: SHA-1 over its whole DER encoding.
std::string CertSha1Hex(const X509* cert);
