#pragma once
// What a test checks of a running server from outside: the certificate its
// TLS handshake presents and what a GET through libcurl answers.
#include <curl/curl.h>

#include <sys/types.h>

#include <string>

namespace testsupport {

// The leaf certificate the server on address:port presents for `name`
// (SNI), as PEM; empty when the handshake fails.
std::string PresentedCertificate(int port, const std::string& name, const std::string& address = "127.0.0.1");
// The DER form of a PEM certificate, to compare certificates whatever their
// line layout; empty when it is none.
std::string Der(const std::string& pem);

struct Fetch {
    CURLcode code = CURLE_FAILED_INIT;
    long status = 0;
    std::string body;
    std::string error;
};
// A GET through libcurl, verifying an HTTPS server against caPem.
Fetch Get(const std::string& url, const std::string& caPem = "");

// How the process listening on a port runs, as /proc shows it: what a
// restart must keep (command line, working folder, environment, user).
struct ListenerSeen {
    pid_t pid = 0;
    std::string cmdline;  // NUL-separated, as /proc holds it
    std::string cwd;
    std::string environ;
    uid_t uid = 0;
};
ListenerSeen SeeListener(int port);
// What differs between two runs of a server (its command line, folder,
// user, and with `environment` its environment), as text; empty when
// nothing does. A `now` that is the very process `before` is a difference
// too: the server was to be restarted.
std::string RunDifferences(const ListenerSeen& before, const ListenerSeen& now, bool environment);

// Whether the running process has a file of that name (a module's shared
// object, say) mapped, as /proc/<pid>/maps shows: what the process has
// loaded, whatever its configuration files say now. False when it cannot
// be read.
bool MapsFileNamed(pid_t pid, const std::string& fileName);

}  // namespace testsupport
