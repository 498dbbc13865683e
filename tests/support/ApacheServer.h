#pragma once
// A real Apache httpd laid out as an installed one: bin/httpd (a copy of
// Debian's apache2 program), conf/httpd.conf, modules -> Debian's modules,
// htdocs/ and logs/ in a folder of its own, on free loopback ports. Started
// as an administrator would (`bin/httpd -d ROOT -f conf/httpd.conf -k start`);
// it counts as started only once it answers, and is stopped with a bounded
// wait. Used by the Apache tests and the demo alike.
#include <sys/types.h>

#include <map>
#include <string>

namespace testsupport {

class ApacheServer {
public:
    // Lays out the tree under `folder` (created; it ends without "/").
    explicit ApacheServer(const std::string& folder);
    ~ApacheServer();
    ApacheServer(const ApacheServer&) = delete;
    ApacheServer& operator=(const ApacheServer&) = delete;

    // Ends with "/".
    const std::string& Root() const { return root_; }
    int HttpPort() const { return httpPort_; }
    int HttpsPort() const { return httpsPort_; }

    // The head of httpd.conf every test shares (modules, pid file, logs, the
    // user the workers run as); `Listen` lines and sites come after it.
    std::string BaseConf() const;
    // Picks free ports, writes the files (relative path under conf/ -> text,
    // with @ROOT@, @HTTP@ and @HTTPS@ replaced) and starts the server; true
    // once it answers on the HTTP port. The conf map must hold "httpd.conf".
    bool Start(const std::map<std::string, std::string>& confFiles);
    // Stops the server whose pid the pid file names now (the deployment may
    // have restarted it); SIGTERM, then the whole group is killed after a
    // bounded wait.
    void Stop();
    // `httpd -t` on the configuration on disk.
    bool ConfigAccepted(std::string* output = nullptr) const;
    // The master's pid from the pid file, 0 when none.
    pid_t Pid() const;
    // Error log and configuration files, for failure messages.
    std::string Diagnostics() const;
    // The text with @ROOT@, @HTTP@ and @HTTPS@ replaced.
    std::string Expand(const std::string& text) const;

private:
    std::string root_;
    int httpPort_ = 0, httpsPort_ = 0;
};

}  // namespace testsupport
