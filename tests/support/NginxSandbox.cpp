#include "support/NginxSandbox.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "support/FreePort.h"
#include "support/TestHttpsServer.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

std::string PresentedCertificate(int port, const std::string& name, const std::string& address) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return "";
    const std::string target = address + ":" + std::to_string(port);
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_ssl_connect(ctx.get()), BIO_free_all);
    if (!bio) return "";
    BIO_set_conn_hostname(bio.get(), target.c_str());
    SSL* ssl = nullptr;
    BIO_get_ssl(bio.get(), &ssl);
    SSL_set_tlsext_host_name(ssl, name.c_str());
    if (BIO_do_handshake(bio.get()) <= 0) return "";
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
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

namespace {

size_t Collect(char* data, size_t size, size_t n, void* user) {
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
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_blob ca{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
    if (!caPem.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &ca);
    f.code = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &f.status);
    f.error = error;
    return f;
}

std::string NginxSandbox::MakeAppFolder(const std::string& name) {
    const std::string app = base_ + "/" + name + "/";
    fs::create_directories(app + "Config/Backup");
    fs::create_directories(app + "Config/Key");
    CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Trace.xml", app + "Config/Trace.xml");
    CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Backup/Backup.xml",
                    app + "Config/Backup/Backup.xml");
    CopyFileForTest(std::string(VANTREO_BINARY_DIR) + "/tests/demo_deploy", app + "demo_deploy");
    chmod((app + "demo_deploy").c_str(), 0755);
    return app;
}

void NginxSandbox::SetUp() {
    base_ = temp_.Path();
    root_ = base_ + "/" + rootName_ + "/";
    machineRoot_ = base_ + "/machine";
    for (const char* d : {"conf", "html", "logs", "temp"}) fs::create_directories(root_ + d);
    fs::create_directories(machineRoot_);
    // nginx's workers run as an unprivileged user when the tests run as root.
    for (const std::string& d : {base_, root_, root_ + "html"}) chmod(d.c_str(), 0755);
    CopyFileForTest("/usr/sbin/nginx", root_ + "nginx");
    WriteFileForTest(root_ + "html/index.html", "plain site\n");
    app_ = MakeAppFolder("app");
}

void NginxSandbox::TearDown() {
    StopNginx();
    if (HasFailure()) {
        std::cerr << "--- nginx.conf\n" << ReadFileForTest(root_ + "conf/nginx.conf") << "--- error.log\n"
                  << ReadFileForTest(root_ + "logs/error.log") << "--- Backup.xml\n"
                  << ReadFileForTest(app_ + "Config/Backup/Backup.xml") << "--- run log\n"
                  << ReadFileForTest(app_ + "RunLog/demo_deploy.log") << "\n";
    }
}

std::string NginxSandbox::Conf(const std::string& servers) const {
    const std::string http = std::to_string(httpPort_), https = std::to_string(httpsPort_);
    return ReplaceAll(ReplaceAll("worker_processes 1;\npid logs/nginx.pid;\nerror_log logs/error.log;\n"
                                 "events { worker_connections 64; }\n"
                                 "http {\n    access_log logs/access.log;\n    default_type text/plain;\n"
                                 "    client_body_temp_path temp/body; proxy_temp_path temp/proxy;\n"
                                 "    fastcgi_temp_path temp/fastcgi; uwsgi_temp_path temp/uwsgi;\n"
                                 "    scgi_temp_path temp/scgi;\n" +
                                     servers + "}\n",
                                 "@HTTP@", http),
                      "@HTTPS@", https);
}

std::string NginxSandbox::WithPorts(std::string text) const {
    text = ReplaceAll(std::move(text), "@HTTPS@", std::to_string(httpsPort_));
    text = ReplaceAll(std::move(text), "@HTTP@", std::to_string(httpPort_));
    return ReplaceAll(std::move(text), "@ALT@", std::to_string(altPort_));
}

void NginxSandbox::StartNginx(const std::string& servers) {
    // Another process may take a port between the pick and the bind: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        httpPort_ = FreePort();
        httpsPort_ = FreePort();
        altPort_ = FreePort();
        if (httpPort_ == httpsPort_ || altPort_ == httpPort_ || altPort_ == httpsPort_) continue;
        for (const auto& [path, text] : confFiles_) {
            fs::create_directories(fs::path(root_ + path).parent_path());
            WriteFileForTest(root_ + path, WithPorts(text));
        }
        original_ = WithPorts(Conf(servers));
        WriteFileForTest(root_ + "conf/nginx.conf", original_);
        auto r = platform::RunCommand({root_ + "nginx", "-p", root_, "-c", "conf/nginx.conf"}, 10s);
        if (r.exited && r.exitCode == 0) {
            for (int i = 0; i < 200 && !LoopbackPortAccepts(httpPort_); ++i) std::this_thread::sleep_for(25ms);
            if (LoopbackPortAccepts(httpPort_)) return;
        }
    }
    FAIL() << "nginx did not start: " << ReadFileForTest(root_ + "logs/error.log");
}

void NginxSandbox::StopNginx() {
    const std::string pidText = ReadFileForTest(root_ + "logs/nginx.pid");
    const pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
    if (pid <= 1) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(25ms);
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
}

std::vector<std::string> NginxSandbox::DemoArgv(const std::string& mode, const std::vector<std::string>& domains,
                                                const std::string& gatewayUrl, const std::string& app,
                                                const std::vector<std::string>& extra) const {
    const std::string folder = app.empty() ? app_ : app;
    std::vector<std::string> argv{"/usr/bin/env", "VANTREO_ROOT=" + machineRoot_, folder + "demo_deploy", mode,
                                  "--gateway", gatewayUrl, "--http", std::to_string(httpPort_),
                                  "--https", std::to_string(httpsPort_)};
    for (const std::string& d : domains) {
        argv.push_back("--domain");
        argv.push_back(d);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

platform::CommandResult NginxSandbox::Demo(const std::string& mode, const std::vector<std::string>& domains,
                                           const std::string& gatewayUrl, const std::string& app,
                                           const std::vector<std::string>& extra) {
    return platform::RunCommand(DemoArgv(mode, domains, gatewayUrl, app, extra), 180s);
}

bool NginxSandbox::ServesPlainSite(const std::string& name) {
    for (int i = 0; i < 100; ++i) {
        Fetch f = Get(Url("http", name, httpPort_));
        if (f.status == 200 && f.body == "plain site\n") return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool NginxSandbox::ConfigAccepted(std::string* output) {
    auto r = platform::RunCommand({root_ + "nginx", "-p", root_, "-c", "conf/nginx.conf", "-t"}, 20s);
    if (output) *output = r.output;
    return r.exited && r.exitCode == 0;
}

void NginxSandbox::WriteSettings(const std::string& elements) {
    fs::create_directories(machineRoot_ + "/etc/vantreo");
    WriteFileForTest(machineRoot_ + "/etc/vantreo/Settings.xml", "<settings>" + elements + "</settings>\n");
}

}  // namespace testsupport
