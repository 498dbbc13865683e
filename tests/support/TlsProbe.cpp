/*
 * Opens a TLS client connection to a loopback port to capture the leaf certificate it presents,
 * and turns PEM certificates into forms that tests compare: DER bytes or a local expiry date. Each
 * function owns its OpenSSL objects through unique_ptr with the matching free function, and
 * returns an empty string on failure instead of throwing.
 */
#include "support/TlsProbe.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace testsupport {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// A null memory BIO and text holding no PEM certificate both give a null pointer, which every
// caller treats as unparsable.
X509Ptr ParsePem(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return X509Ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
}

}  // namespace

std::string PresentedCertificate(int port, const std::string& name) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return "";
    const std::string target = "127.0.0.1:" + std::to_string(port);
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_ssl_connect(ctx.get()), BIO_free_all);
    if (!bio) return "";
    BIO_set_conn_hostname(bio.get(), target.c_str());
    SSL* ssl = nullptr;
    BIO_get_ssl(bio.get(), &ssl);
    // The SNI name is set apart from the connect target, so any name can be asked of the loopback
    // server.
    SSL_set_tlsext_host_name(ssl, name.c_str());
    if (BIO_do_handshake(bio.get()) <= 0) return "";
    X509Ptr cert(SSL_get1_peer_certificate(ssl), X509_free);
    if (!cert) return "";
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(out.get(), cert.get());
    char* data = nullptr;
    // The pointer refers into the memory BIO, so the bytes are copied into the returned string
    // before out is freed.
    long len = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string CertificateDer(const std::string& pem) {
    X509Ptr cert = ParsePem(pem);
    if (!cert) return "";
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

std::string CertificateLocalExpiryDate(const std::string& pem) {
    X509Ptr cert = ParsePem(pem);
    if (!cert) return "";
    std::tm utc{};
    // ASN1_TIME_to_tm fills UTC fields; timegm turns them into an instant and localtime_r into the
    // local date, so 23:30 UTC in a zone two hours ahead gives the next day.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &utc) != 1) return "";
    std::time_t t = timegm(&utc);
    std::tm local{};
    localtime_r(&t, &local);
    return std::to_string(local.tm_year + 1900) + "-" + std::to_string(local.tm_mon + 1) + "-" +
           std::to_string(local.tm_mday);
}

}  // namespace testsupport
