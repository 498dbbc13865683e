/*
 * Probes a running server from outside, as a client would. PresentedCertificate opens a TLS
 * connection with SNI through an OpenSSL connect BIO and returns the leaf certificate as PEM. Der
 * turns such PEM into DER, so two certificates compare by content. Get performs one libcurl GET,
 * collecting the body and, when given a CA, trusting only that. SeeListener snapshots the
 * listening process's command line, environment, working folder and user from /proc,
 * RunDifferences compares two such snapshots, and MapsFileNamed scans /proc/<pid>/maps for a
 * mapped file's base name.
 */
#include "support/ServerChecks.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "common/FileIo.h"
#include "deploy/ServerWait.h"

namespace testsupport {

std::string PresentedCertificate(int port, const std::string& name, const std::string& address) {
    // Each OpenSSL object is held by a unique_ptr with its free function, so every early empty
    // return releases what was made so far.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return "";
    const std::string target = address + ":" + std::to_string(port);
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_ssl_connect(ctx.get()), BIO_free_all);
    if (!bio) return "";
    BIO_set_conn_hostname(bio.get(), target.c_str());
    SSL* ssl = nullptr;
    BIO_get_ssl(bio.get(), &ssl);
    // SNI lets a server with several certificates pick the one for `name`; no verification is set
    // on the context, so an untrusted self-signed certificate still comes back.
    SSL_set_tlsext_host_name(ssl, name.c_str());
    if (BIO_do_handshake(bio.get()) <= 0) return "";
    // The get1 call adds a reference, which the X509_free deleter drops.
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), X509_free);
    if (!cert) return "";
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(out.get(), cert.get());
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string Der(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return "";
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    // i2d_X509 allocates the buffer itself when *der is null and returns a negative length on
    // failure, which is clamped to 0 to give an empty string.
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

namespace {

size_t Collect(char* data, size_t size, size_t n, void* user) {
    // libcurl write callback: appends each chunk and returns its full size, since returning less
    // makes libcurl abort the transfer.
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

}  // namespace

Fetch Get(const std::string& url, const std::string& caPem) {
    Fetch f;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
    // NOPROXY "*" keeps a proxy set in the environment from taking loopback requests.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    // With an empty caPem the blob is not set and libcurl's default trust store applies;
    // CURL_BLOB_COPY has libcurl keep its own copy of the text.
    curl_blob ca{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
    if (!caPem.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &ca);
    f.code = curl_easy_perform(curl.get());
    // status stays 0 when no response arrived; code and error then say why.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &f.status);
    f.error = error;
    return f;
}

namespace {

std::string Printable(const std::string& text) {
    std::string out;
    // Command-line and environment snapshots are NUL-separated; printing each NUL as \0 keeps the
    // message readable and shows where entries split.
    for (char c : text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
}

}  // namespace

bool MapsFileNamed(pid_t pid, const std::string& fileName) {
    std::string maps;
    if (pid <= 0 || !ReadFileBytes("/proc/" + std::to_string(pid) + "/maps", maps)) return false;
    // One mapping a line; the path, when there is one, is its last field.
    std::size_t start = 0;
    while (start < maps.size()) {
        std::size_t end = maps.find('\n', start);
        if (end == std::string::npos) end = maps.size();
        const std::string line = maps.substr(start, end - start);
        // Compares the text after the last slash, so libfoo.so matches a line ending
        // /usr/lib/libfoo.so but not one ending libfoo.so.1; lines without a slash, such as
        // anonymous mappings, never match.
        const std::size_t slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, std::string::npos, fileName) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string RunDifferences(const ListenerSeen& before, const ListenerSeen& now, bool environment) {
    std::string text;
    auto differ = [&](const char* what, const std::string& was, const std::string& is) {
        if (was != is) text += std::string(what) + ": was [" + Printable(was) + "], now [" + Printable(is) + "]\n";
    };
    // pid 0 means no listener was found, which is reported in the same way as the old process
    // still listening.
    if (now.pid == 0 || now.pid == before.pid) text += "not restarted (pid " + std::to_string(now.pid) + ")\n";
    differ("command line", before.cmdline, now.cmdline);
    differ("working folder", before.cwd, now.cwd);
    differ("user", std::to_string(before.uid), std::to_string(now.uid));
    if (environment) differ("environment", before.environ, now.environ);
    return text;
}

ListenerSeen SeeListener(int port) {
    ListenerSeen seen;
    std::uint32_t pid = 0;
    // With no listener on the port the snapshot keeps its defaults, pid 0.
    if (!ListenerOf(port, pid)) return seen;
    seen.pid = static_cast<pid_t>(pid);
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    ReadFileBytes(proc + "cmdline", seen.cmdline);
    ReadFileBytes(proc + "environ", seen.environ);
    char cwd[4096];
    // readlink does not NUL-terminate, so the returned length bounds the copy.
    const ssize_t n = ::readlink((proc + "cwd").c_str(), cwd, sizeof cwd);
    if (n > 0) seen.cwd.assign(cwd, static_cast<std::size_t>(n));
    struct stat st {};
    // The owner of the /proc/<pid>/ folder is taken as the process's user.
    if (::stat(proc.c_str(), &st) == 0) seen.uid = st.st_uid;
    return seen;
}

}  // namespace testsupport
