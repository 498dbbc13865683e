#pragma once
// What a server really presents on its TLS port: the check that a restarted
// server serves the certificate just installed, and not an old one (a second
// listener on the port, a connector the server ignored).
#include <string>

// The DER form of the leaf certificate that address:port presents for `sni`
// within timeoutMs; empty when no TLS handshake happens. The certificate is
// not verified: only which one is presented matters here.
std::string PresentedLeafDer(const std::string& address, int port, const std::string& sni, int timeoutMs);

// The DER form of the first certificate of a PEM text; empty when there is none.
std::string CertificateDer(const std::string& pem);

// Which certificate a DER form is, for a message: its subject and issuer.
std::string DescribeCertificate(const std::string& der);
