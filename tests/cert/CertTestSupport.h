#pragma once
// Files, the openssl and keytool commands, and a small certificate hierarchy
// made by the openssl command for the key and store tests.
#include <string>
#include <vector>

namespace certtest {

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// Runs a program found on PATH with stdin from /dev/null, stdout and stderr
// captured together; returns its exit status (-1 when it could not run).
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr);
bool HaveProgram(const std::string& name);

// A CA and a server certificate it issued, naming two DNS names and one IP
// address; made once per build tree. Files are PEM unless named .der.
struct TestPki {
    std::string caCert, caKey;          // self-signed CA
    std::string serverCert, serverKey;  // SAN: DNS:www.example.test, IP:127.0.0.1, DNS:example.test
    std::string serverCertDer;
    std::string plainCert;              // self-signed, no subject alternative names
    std::string serverSha1;             // thumbprint as the openssl command prints it, lower case
};
const TestPki& GetTestPki();

}  // namespace certtest
