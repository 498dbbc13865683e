/*
 * Asks a TLS port which certificate it presents, and turns certificates into DER bytes that
 * compare directly. PresentedLeafDer connects over IPv4 and completes a client handshake without
 * verifying the peer. CertificateDer reads the first certificate of a PEM text, and both it and
 * PresentedLeafDer go through Der, so their results compare byte for byte. DescribeCertificate
 * turns DER back into subject and issuer text for a message.
 */
#include "deploy/ServedCertificate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>

#include "platform/UniqueFd.h"

namespace {

std::string Der(X509* cert) {
    if (!cert) return {};
    // With a null buffer, i2d_X509 allocates one and points der at it. When encoding fails der
    // stays null, and OPENSSL_free on null does nothing.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    std::string out;
    if (len > 0) out.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

}  // namespace

std::string PresentedLeafDer(const std::string& address, int port, const std::string& sni, int timeoutMs) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Only a literal IPv4 address is accepted; a name or an IPv6 text gives empty before any
    // socket is made.
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return {};
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    // Every step of the handshake is bounded by these.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return {};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return {};
    // SNI is sent only when given, so a server with name-based sites can pick one; without it,
    // whatever the server presents by default comes back.
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
    if (SSL_connect(ssl.get()) != 1) return {};
    // The get1 call takes a reference of its own, which cert frees. The result of shutdown is not
    // checked, since only the certificate counts.
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()), X509_free);
    SSL_shutdown(ssl.get());
    return Der(cert.get());
}

std::string DescribeCertificate(const std::string& der) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 advances in; a text that does not begin with a certificate gives the fixed message
    // below instead of throwing.
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())), X509_free);
    if (!cert) return "an unreadable certificate";
    auto line = [](const X509_NAME* name) {
        std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
        if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) return std::string("?");
        char* data = nullptr;
        // data points into the BIO's own buffer, so it is copied into the string before the BIO is
        // freed.
        const long len = BIO_get_mem_data(out.get(), &data);
        return std::string(data, static_cast<std::size_t>(len > 0 ? len : 0));
    };
    return "subject " + line(X509_get_subject_name(cert.get())) + ", issuer " + line(X509_get_issuer_name(cert.get()));
}

std::string CertificateDer(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!in) return {};
    // Only the first certificate is read; any later ones in a chain are ignored.
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    return Der(cert.get());
}
