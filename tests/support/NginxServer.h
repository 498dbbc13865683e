#pragma once
// A real nginx laid out as an installed one: the nginx program in its root,
// conf/nginx.conf, html/, logs/ and temp/, on loopback ports picked free or
// given. Started as an administrator would (`ROOT/nginx -p ROOT -c
// conf/nginx.conf`); it counts as started only once it answers over HTTP, and
// is stopped with a bounded wait on whichever master the pid file names then
// (a deployment restarts it). Used by the tests and by the demo alike.
#include <sys/types.h>

#include <map>
#include <string>

#include "support/ServerRun.h"

namespace testsupport {

// The server block most deployment tests use: site.test on the HTTP port,
// serving html/ (whose index.html is the plain site).
inline constexpr const char* kSiteTestBlock =
    "    server {\n        listen @HTTP@;\n        server_name site.test;\n"
    "        location / { root html; index index.html; }\n    }\n";

class NginxServer {
public:
    // The root is `folder` (nothing is written before Layout or Start).
    explicit NginxServer(const std::string& folder);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Ends with "/".
    const std::string& Root() const { return root_; }
    int HttpPort() const { return ports_.http; }
    int HttpsPort() const { return ports_.https; }
    // A third port, for a site of another port.
    int AltPort() const { return ports_.extra; }

    // Creates what is missing of the installed tree (the program, the folders
    // and html/index.html, the plain site); what is there already stays. The
    // folders above the root must let the workers' user through.
    void Layout();
    // A whole nginx.conf (pid, logs and temporary files in the root) around
    // the server blocks; placeholders stay for Start to replace.
    std::string Conf(const std::string& servers) const;
    // Lays out, takes the given ports or picks free ones, writes the files
    // (path below the root -> text, with @ROOT@, @HTTP@, @HTTPS@ and @ALT@
    // replaced) and starts nginx. True once it answers on the HTTP port;
    // false with the reason in *why otherwise (nothing left running). The
    // files must hold "conf/nginx.conf". Picked ports a stranger takes in
    // between are picked again; a given port in use fails at once.
    bool Start(const std::map<std::string, std::string>& files, std::string* why = nullptr, ServerPorts ports = {});
    // Stops the master the pid file names now: a fast shutdown, then its
    // process tree is ended after a bounded wait.
    void Stop();
    // Leaves the server running when this object goes (the demo's own start).
    void Release() { released_ = true; }
    // `nginx -t` on the configuration on disk.
    bool ConfigAccepted(std::string* output = nullptr) const;
    // The master's pid from the pid file, 0 when none.
    pid_t Pid() const;
    // nginx.conf and the error log, for failure messages.
    std::string Diagnostics() const;
    // The text with @ROOT@ (without "/" at the end), @HTTP@, @HTTPS@ and @ALT@ replaced.
    std::string Expand(const std::string& text) const;

private:
    std::string root_;
    ServerPorts ports_;
    bool released_ = false;
};

}  // namespace testsupport
