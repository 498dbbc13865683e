#pragma once
// The private key of a certificate request the gateway has deferred, kept
// between runs so that a later run can resume the deferred issue and still
// install the key that belongs to the certificate.
#include <string>

// Stores keyPem (readable with keyPassPhrase) at path, mode 0600, encrypted
// with storePassPhrase. Throws ExceptionEx on failure.
void SavePendingRequestKey(const std::string& path, const std::string& keyPem, const std::string& keyPassPhrase,
                           const std::string& storePassPhrase);

// The stored key, re-encoded the way a new request's key would be: encrypted
// with keyPassPhrase when it is not empty, in clear otherwise. Empty when
// there is no stored key, it cannot be read, or it does not belong to csrPem.
std::string LoadPendingRequestKey(const std::string& path, const std::string& csrPem,
                                  const std::string& keyPassPhrase, const std::string& storePassPhrase);
