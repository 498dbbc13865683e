#pragma once
// Lookups in the machine's certificate stores: a certificate by its SHA-1
// thumbprint, and the DNS names it was issued for.
#include <string>
#include <vector>

#include "platform/CertStoreLayer.h"

class CCertStoreTool {
public:
    // The certificate of the store (e.g. "MY") whose SHA-1 thumbprint equals
    // the given hexadecimal text in any letter case, or null. Throws
    // ExceptionEx "undefined" when the store does not exist.
    static platform::CertContextPtr FindCertByThumbprint(const std::wstring& storeName,
                                                         const std::wstring& thumbprint);

    // Appends the DNS names of the subject-alternative-name extension in
    // their order; other kinds of names are passed over. Throws ExceptionEx
    // "undefined" when the extension is missing or cannot be decoded.
    static void GetSubjectAltNames(const platform::CertContext& cert, std::vector<std::wstring>& names);
};
