#pragma once
// A real Apache httpd laid out as an installed one: bin/httpd (a copy of
// Debian's apache2 program), conf/httpd.conf, modules -> Debian's modules,
// htdocs/ and logs/ in a folder of its own, on loopback ports picked free or
// given. Started as an administrator would (`bin/httpd -d ROOT -f
// conf/httpd.conf -k start`); it counts as started only once it answers over
// HTTP, and is stopped with a bounded wait on whichever master the pid file
// names then. Used by the Apache tests and the demo alike.
#include <sys/types.h>

#include <map>
#include <string>

#include "support/ServerRun.h"

namespace testsupport {

class ApacheServer {
public:
    // The root is `folder` (nothing is written before Layout or Start).
    explicit ApacheServer(const std::string& folder);
    ~ApacheServer();
    ApacheServer(const ApacheServer&) = delete;
    ApacheServer& operator=(const ApacheServer&) = delete;

    // Ends with "/".
    const std::string& Root() const { return root_; }
    int HttpPort() const { return ports_.http; }
    int HttpsPort() const { return ports_.https; }

    // Creates what is missing of the installed tree (the program, the module
    // link, the folders and htdocs/index.html, the plain site); what is there
    // already stays. The folders above the root must let the workers' user
    // through.
    void Layout();
    // The head of httpd.conf every test shares (modules, pid file, logs, the
    // user the workers run as); `Listen` lines and sites come after it.
    std::string BaseConf() const;
    // Lays out, takes the given ports or picks free ones, writes the files
    // (path below the root -> text, with @ROOT@, @HTTP@ and @HTTPS@ replaced)
    // and starts the server. True once it answers on the HTTP port; false
    // with the reason in *why otherwise (nothing left running). The files
    // must hold "conf/httpd.conf". Picked ports a stranger takes in between
    // are picked again; a given port in use fails at once.
    bool Start(const std::map<std::string, std::string>& files, std::string* why = nullptr, ServerPorts ports = {});
    // Stops the master the pid file names now (the deployment may have
    // restarted it): SIGTERM, then its process tree is ended after a bounded
    // wait.
    void Stop();
    // Leaves the server running when this object goes (the demo's own start).
    void Release() { released_ = true; }
    // `httpd -t` on the configuration on disk.
    bool ConfigAccepted(std::string* output = nullptr) const;
    // The master's pid from the pid file, 0 when none.
    pid_t Pid() const;
    // Error log and configuration files, for failure messages.
    std::string Diagnostics() const;
    // The text with @ROOT@ (without "/" at the end), @HTTP@ and @HTTPS@ replaced.
    std::string Expand(const std::string& text) const;

private:
    std::string root_;
    ServerPorts ports_;
    bool released_ = false;
};

}  // namespace testsupport
