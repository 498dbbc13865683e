#pragma once
// The deleter for owning OpenSSL handles: std::unique_ptr<X509, OpenSslFree<X509_free>>.
namespace platform {

template <auto FreeFn>
struct OpenSslFree {
    template <typename T>
    void operator()(T* p) const { FreeFn(p); }
};

}  // namespace platform
