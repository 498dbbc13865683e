#pragma once
// What a TLS server on loopback presents.
#include <string>

namespace testsupport {

// The leaf certificate the server on 127.0.0.1:port presents for `name`
// (SNI), as PEM; empty when the handshake fails. Trust is not checked.
std::string PresentedCertificate(int port, const std::string& name);
// The DER form of a PEM certificate, so certificates compare whatever their
// PEM line layout; empty when it does not parse.
std::string CertificateDer(const std::string& pem);
// The local calendar date of a PEM certificate's notAfter as "Y-M-D"
// (no leading zeros); empty when it does not parse.
std::string CertificateLocalExpiryDate(const std::string& pem);

}  // namespace testsupport
