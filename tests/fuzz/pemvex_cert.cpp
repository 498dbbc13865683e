// Certificates and validity times from the gateway's answers and the
// certificate store: loading in every form, time conversion, thumbprint and
// subject alternative names must cope with any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cert/CertStoreTool.h"
#include "cert/Pemvex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialized = (PemvexInitialize(), true);
    (void)initialized;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // The bytes as a time of either kind.
    for (int type : {V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME}) {
        std::unique_ptr<ASN1_STRING, OpenSslFree<ASN1_STRING_free>> time(ASN1_STRING_type_new(type));
        if (time && ASN1_STRING_set(time.get(), bytes.data(), static_cast<int>(bytes.size())) == 1) {
            int error = 0;
            Asn1TimeToTime64(time.get(), &error);
        }
    }

    Pemvex pemvex;
    X509Ptr cert = pemvex.LoadCert(bytes);
    if (cert) {
        int error = 0;
        Asn1TimeToTime64(X509_get0_notAfter(cert.get()), &error);
        Asn1TimeToTime64(X509_get0_notBefore(cert.get()), &error);
        CertSha1Hex(cert.get());
    }
    platform::CertContext context;
    context.encoded.assign(data, data + size);
    std::vector<std::wstring> names;
    try {
        CCertStoreTool::GetSubjectAltNames(context, names);
    } catch (const std::exception&) {
    }
    std::vector<unsigned char> decoded(4096);
    size_t length = decoded.size();
    Base64Decode(bytes.c_str(), decoded.data(), length);
    return 0;
}
