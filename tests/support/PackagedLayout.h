#pragma once
// A web server as a Linux distribution packages it, run for real but out of
// everyone's way: this test process moves into a private mount and network
// namespace (loopback up, so the server can have ports 80 and 443), copies of
// the package's trees are bound over their places (/etc/nginx, /var/www),
// runtime folders (/run, /var/log/<server>) are bound to empty ones of ours,
// and the server is started with its unit's command. Nothing outside the
// namespace changes. Used for nginx here; apache2, httpd and tomcat10 tests
// add their trees and commands the same way.
#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/DeploySandbox.h"

namespace testsupport {

// Moves this process into a new mount and network namespace with loopback
// up; mounts made afterwards are seen by it and its children only. Call while
// the process has a single thread. False with the reason otherwise.
bool EnterPrivateNamespaces(std::string* why);

// How a packaged server is started and stopped, as its unit does it.
struct PackagedService {
    std::string name;                  // for messages
    std::vector<std::string> command;  // returns once the server has detached
    std::string pidFile;               // where the master's pid is written
    int answerPort = 80;               // HTTP answers here once it runs
    std::vector<std::string> logFiles; // shown when a test fails
    int stopSignal = SIGQUIT;          // the master's "stop now" (httpd: SIGTERM)
};

class PackagedLayout {
public:
    // work: a folder of ours for the copies and runtime folders.
    explicit PackagedLayout(std::string work);
    ~PackagedLayout();
    PackagedLayout(const PackagedLayout&) = delete;
    PackagedLayout& operator=(const PackagedLayout&) = delete;

    // Copies the tree at `path` (links, modes and owners kept) and binds the
    // copy over it; returns the copy's folder, which the test may change
    // before the server starts (it is what the server sees at `path`).
    std::string OverlayCopy(const std::string& path);
    // Binds an empty folder of ours (with mode) over `path`.
    std::string OverlayEmpty(const std::string& path, mode_t mode = 0755);

    // Starts the service; true once it answers over HTTP on its port, else
    // false with the reason (and its logs) in *why.
    bool Start(const PackagedService& service, std::string* why);
    // Ends whichever master the pid file names now (a deployment restarts
    // it), with a bounded wait.
    void Stop();
    pid_t Pid() const;
    // The service's logs, for failure messages.
    std::string Logs() const;

private:
    std::string work_;
    std::vector<std::string> mounts_;  // unmounted in reverse on destruction
    PackagedService service_;
    bool started_ = false;
    int copies_ = 0;
};

// Every entry below root: relative path -> its type, mode, owner and content
// (a file's bytes, a link's target), for comparing a tree before and after.
std::map<std::string, std::string> TreeSnapshot(const std::string& root);
// The paths whose entries differ between two snapshots (added, gone or
// changed), one a line; empty when they are alike.
std::string TreeDifferences(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after);

// What a packaged server's test binds over the machine's trees, after an
// empty /run (with a /run/lock open to all, as the machine has).
struct PackagedTrees {
    struct Empty {
        std::string path;
        mode_t mode = 0755;
        std::string owner;  // user owning the folder; empty: root
    };
    int httpPort = 80, httpsPort = 443;
    std::vector<std::string> copies;  // copied and bound over their places, in order
    std::vector<Empty> empties;       // empty folders of ours bound over them
    bool plainSite = false;           // /var/www/site/index.html saying "plain site"
};

// A deployment sandbox around a packaged server: this test process in its
// private namespaces, the trees of Trees() in place, the server's logs shown
// when the test fails. Tests start the server with layout_->Start.
class PackagedSandbox : public DeploySandbox {
protected:
    virtual PackagedTrees Trees() const = 0;
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<PackagedLayout> layout_;
};

}  // namespace testsupport

namespace testsupport {

// The entries of `folder` (names) that no file below any of `namers`
// (folders or files) names: a certificate set nothing would serve again.
std::vector<std::string> EntriesNamedByNone(const std::string& folder, const std::vector<std::string>& namers);

}  // namespace testsupport
