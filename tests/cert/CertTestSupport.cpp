/*
 * Supplies the certificate tests with a self-deleting temporary folder, whole-file read and write
 * helpers that throw on failure, and a process runner that captures a program's combined output in
 * a file. GetTestPki builds its PKI once per build tree by running the openssl command-line tool:
 * a CA, a server certificate signed by it with DNS and IP alternative names, a DER copy of that
 * certificate, and a separate self-signed certificate. It also reads back the server certificate's
 * SHA-1 thumbprint as lowercase hex. The files are made in a staging folder and renamed into
 * place, so concurrent test processes see either no PKI or a complete one.
 */
#include "CertTestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

extern char** environ;

namespace certtest {

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place and creates the folder. On failure it throws, so a TempDir
    // never exists without its folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "vantreo-cert-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream is checked after the write, so a failed open and a failed write both throw.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs argv with stdin from /dev/null and stdout redirected to a file in a fresh TempDir; dup2
// sends stderr to the same file, so output holds both streams. It returns the exit code, or -1
// when the spawn fails or the child does not exit normally. posix_spawnp looks up args[0] on PATH.
int RunTool(const std::vector<std::string>& argv, std::string* output)
{
    TempDir dir;
    const std::string outPath = dir.File("out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        // The spawn interface takes char*, and the strings in argv stay alive until the spawn has
        // finished.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    // Retries waitpid when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) {
        *output = ReadFile(outPath);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const std::string& name)
{
    // Passing the name as $0 keeps it out of the script text, so a name with spaces or quotes
    // cannot alter the command.
    return RunTool({"sh", "-c", "command -v \"$0\" >/dev/null", name}) == 0;
}

namespace {

void MustRun(const std::vector<std::string>& argv)
{
    std::string output;
    if (RunTool(argv, &output) != 0) {
        // The message uses argv[1], so every command run here needs at least two arguments.
        throw std::runtime_error("command failed: " + argv[0] + " " + argv[1] + "\n" + output);
    }
}

TestPki PkiFiles(const std::string& dir)
{
    TestPki pki;
    pki.caCert = dir + "/ca.crt";
    pki.caKey = dir + "/ca.key";
    pki.serverCert = dir + "/server.crt";
    pki.serverKey = dir + "/server.key";
    pki.serverCertDer = dir + "/server.der";
    pki.plainCert = dir + "/plain.crt";
    return pki;
}

// The order matters. The CA must exist before it can sign the server CSR, the DER copy comes from
// the signed certificate, and plain.crt is written last, so its presence marks a finished PKI for
// LoadOrMakeTestPki.
void MakeTestPki(const std::string& dir)
{
    const TestPki pki = PkiFiles(dir);
    MustRun({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pki.caKey, "-out", pki.caCert,
             "-subj", "/CN=Vantreo Test CA", "-days", "3650", "-addext", "basicConstraints=critical,CA:TRUE"});
    const std::string csr = dir + "/server.csr";
    MustRun({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", pki.serverKey, "-out", csr,
             "-subj", "/CN=www.example.test"});
    const std::string ext = dir + "/server.ext";
    WriteFile(ext, "subjectAltName=DNS:www.example.test,IP:127.0.0.1,DNS:example.test\n");
    MustRun({"openssl", "x509", "-req", "-in", csr, "-CA", pki.caCert, "-CAkey", pki.caKey, "-CAcreateserial",
             "-out", pki.serverCert, "-days", "3650", "-extfile", ext});
    MustRun({"openssl", "x509", "-in", pki.serverCert, "-outform", "DER", "-out", pki.serverCertDer});
    MustRun({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/plain.key", "-out",
             pki.plainCert, "-subj", "/CN=plain.example.test", "-days", "3650"});
}

// Made once per build tree: every test process of the folder shares it.
TestPki LoadOrMakeTestPki()
{
    const std::string dir = std::string(VANTREO_BINARY_DIR) + "/testdata/cert-pki";
    // plain.crt is the marker of a complete PKI, because MakeTestPki writes it last.
    if (!std::filesystem::exists(dir + "/plain.crt")) {
        std::filesystem::create_directories(std::string(VANTREO_BINARY_DIR) + "/testdata");
        std::string staging = dir + ".XXXXXX";
        if (mkdtemp(staging.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        MakeTestPki(staging);
        // Another test process may have finished first; then its files stand.
        if (rename(staging.c_str(), dir.c_str()) != 0) {
            std::filesystem::remove_all(staging);
        }
    }
    TestPki pki = PkiFiles(dir);
    std::string fingerprint;
    if (RunTool({"openssl", "x509", "-in", pki.serverCert, "-noout", "-fingerprint", "-sha1"}, &fingerprint) != 0) {
        throw std::runtime_error("fingerprint failed");
    }
    // "SHA1 Fingerprint=AB:CD:..." -> "abcd..."
    for (char c : fingerprint.substr(fingerprint.find('=') + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            pki.serverSha1 += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return pki;
}

}  // namespace

const TestPki& GetTestPki()
{
    // A function-local static: the PKI is built on the first call in each process, and C++
    // guarantees that initialisation runs only once, even across threads.
    static const TestPki pki = LoadOrMakeTestPki();
    return pki;
}

}  // namespace certtest
